// Type descriptors: what the framework knows about a C++ type at run time.
//
// Every type that crosses the framework (record fields, record classes,
// interface arguments, dynamic array elements, logged values) has exactly one
// immutable descriptor, reached with TypeInfo<T>(). Its address is the type's
// identity. A type without a descriptor is a compile error.
//
// Built-in types (integers, floats, the text kinds of KavTypes.h, the strong
// 64-bit values, TDateTime, Currency) are described here. Users describe their
// own types once:
//   KAV_ENUM(TColor, uint8_t, clRed, clGreen, clBlue);     // declares the enum and its names
//   KAV_RECORD(TPoint, X, Y, Label);                       // a plain struct and its fields
//   class TPerson : public TObject {                       // a class with published properties
//     KAV_CLASS(TPerson, TObject, "MyUnit")
//    public:
//     RawUTF8 Name; int32_t Age = 0;
//     KAV_PUBLISH(Name, Age)                               // or: static void
//     Publish(TClassPublisher<TPerson>&)
//   };
//   KAV_INTERFACE(ICalc, IInvokable, "{...GUID...}", "MyUnit", KAV_METHOD(Add, "n1", "n2"));
// std::vector<T> (dynamic arrays), std::vector<std::unique_ptr<C>> (arrays of
// owned objects), std::unique_ptr<C>, TSet<E> and IPtr<I> are described as soon
// as their element type is.
//
// The structures are in core/KavRttiInfo.h (enough to read descriptors), the
// templates and macros that build them in core/KavRttiBuild.h; this header
// gives both.
//
// Thread safety: descriptors are built once, on first use, inside function-local
// statics, and never change afterwards; any thread may read them at any time.
#pragma once

#include "core/KavRttiInfo.h"
#include "core/KavRttiBuild.h"
