// Test support: record classes of a small model, an enumeration, sets, a
// record and two services, described as an application describes its own,
// with a model and a server that publishes them.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "apps/CalcServer/CalcInterface.h"
#include "core/KavCase.h"
#include "core/KavRtti.h"
#include "orm/TabrixModel.h"
#include "orm/TabrixRecord.h"
#include "orm/TabrixRestServer.h"
#include "orm/TabrixServiceFactory.h"

namespace kav {
// Record classes of a small model.
namespace wrappertest {

// Declares the sample types that the wrapper tests describe, and builds a model and services from
// them. Record classes list their fields in Publish, enumerations, sets and records go through
// macros, and the service classes name the interface they implement. SampleModel makes the model,
// a server is created on it, and AddSampleServices then registers the services on that server.
// Names, units and orders given here reappear in the expected texts of the tests, so a change here
// has to be made there too.
KAV_ENUM(TSmallEnum, uint8_t, seA, seB, seC);
// Ten values, so that a set of them needs more than the eight bits of a byte.
KAV_ENUM(TWideEnum, uint8_t, we0, we1, we2, we3, we4, we5, we6, we7, we8, we9);
KAV_ENUM(THugeEnum, uint8_t, h0, h1, h2, h3, h4, h5, h6, h7, h8, h9, h10, h11, h12, h13, h14, h15,
         h16, h17, h18, h19, h20, h21, h22, h23, h24, h25, h26, h27, h28, h29, h30, h31, h32, h33,
         h34, h35, h36, h37, h38, h39);
using TSmallSet = TSet<TSmallEnum>;
KAV_SET_NAME(TSmallEnum, TSmallSet);
using TWideSet = TSet<TWideEnum>;
KAV_SET_NAME(TWideEnum, TWideSet);
using THugeSet = TSet<THugeEnum>;
KAV_SET_NAME(THugeEnum, THugeSet);

struct TPoint2D {
  double X = 0;
  RawUTF8 Label;
};
KAV_RECORD(TPoint2D, X, Label);

struct TPlain {
  int32_t A = 0;
};
KAV_RECORD(TPlain, A);

class TSQLOwner : public TSQLRecord {
  KAV_CLASS(TSQLOwner, TSQLRecord, "SampleModel")
 public:
  RawUTF8 Name;
  static void Publish(TClassPublisher<TSQLOwner>& p) {
    // Both settings reach the field's description, as width 40 and unique.
    p.Field("Name", &TSQLOwner::Name).Width(40).Unique();
  }
};

class TSQLSample : public TSQLRecord {
  KAV_CLASS(TSQLSample, TSQLRecord, "SampleModel")
 public:
  TSmallEnum Mode = seA;
  TSmallEnum Other = seA;
  TDateTime Created;
  TPoint2D Point;
  Currency Amount;
  int32_t Count = 0;
  TIDOf<TSQLOwner> Owner;
  static void Publish(TClassPublisher<TSQLSample>& p) {
    // This order is also the order of the fields in the wrapper document, which the tests read by
    // index.
    p.Field("Mode", &TSQLSample::Mode)
        .Field("Other", &TSQLSample::Other)
        .Field("Created", &TSQLSample::Created)
        .Field("Point", &TSQLSample::Point)
        .Field("Amount", &TSQLSample::Amount)
        .Field("Count", &TSQLSample::Count)
        .Field("Owner", &TSQLSample::Owner);
  }
};

class TCalculator : public TInterfacedObject, public ICalculator {
  KAV_CLASS(TCalculator, TInterfacedObject, "WrapperTest")
 public:
  static void Publish(TClassPublisher<TCalculator>& p) { p.Implements<ICalculator>(); }
  int32_t Add(int32_t n1, int32_t n2) override { return n1 + n2; }
};

// The three parameters of Twice cover the three directions: value goes in and out, text only out,
// suffix only in.
struct ITwice : IInvokable {
  virtual void Twice(int32_t& value, Out<RawUTF8> text, const RawUTF8& suffix) = 0;
  virtual void Nothing() = 0;
};
// C++ keeps no parameter names at run time, so they are listed here, in the order of the
// declaration; they become the argName of each argument.
KAV_INTERFACE(ITwice, IInvokable, "{5B1C4A62-33E5-4C0B-9D67-1E7B9F2A0D21}", "WrapperTest",
              KAV_METHOD(Twice, "value", "text", "suffix"), KAV_METHOD(Nothing));

class TTwice : public TInterfacedObject, public ITwice {
  KAV_CLASS(TTwice, TInterfacedObject, "WrapperTest")
 public:
  static void Publish(TClassPublisher<TTwice>& p) { p.Implements<ITwice>(); }
  void Twice(int32_t& value, Out<RawUTF8> text, const RawUTF8&) override {
    text = "x";
    value *= 2;
  }
  void Nothing() override {}
};

// Must stay out of SampleModel: the tests expect an error when this class is described.
class TSQLStranger : public TSQLRecord {
  KAV_CLASS(TSQLStranger, TSQLRecord, "Elsewhere")
};

}  // namespace wrappertest

namespace wrappertest {

// The model of the two tables Owner and Sample.
inline std::unique_ptr<TSQLModel> SampleModel() {
  // Tests pick the tables by position: Owner is 0, Sample is 1.
  return std::make_unique<TSQLModel>(std::vector<const TClassInfo*>{
      &TSQLOwner::StaticClassInfo(), &TSQLSample::StaticClassInfo()});
}

// Calculator (shared) and Twice (client-driven).
inline void AddSampleServices(TSQLRestServer& server) {
  // Registered first, so Calculator is service 0 and Twice is service 1 in the document. Each
  // registration names both the class and the interface it is published under.
  server.ServiceContainer().AddImplementation(&TCalculator::StaticClassInfo(),
                                              {TypeInfo<ICalculator>()}, "", nullptr, sicShared);
  server.ServiceContainer().AddImplementation(&TTwice::StaticClassInfo(), {TypeInfo<ITwice>()}, "",
                                              nullptr, sicClientDriven);
}

}  // namespace wrappertest
}  // namespace kav
