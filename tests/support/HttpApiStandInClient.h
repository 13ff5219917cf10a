// The test side of the stand-in kernel-mode HTTP providers built with the
// tests: their library paths and their own entry points, to inject requests
// and read the answers back. Each TStandIn may be used from any thread.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "net/standin/KavHttpApiStandIn.h"

namespace kav::testkit {

// "full", "v1" or "noreceive".
inline std::string StandInPath(const char* variant) {
  return std::string(TABRIX_BINARY_DIR) + "/lib/libkavhttpapi_standin_" + variant + ".so";
}

// The test side of one stand-in provider library.
struct TStandIn {
  void* Library;
  TStandInInject Inject;
  TStandInWaitAnswer WaitAnswer;
  TStandInSetAdministrator SetAdministrator;
  TStandInReservation Reservation;
  TStandInGroupState GroupState;
  TStandInInitialized Initialized;
  TStandInOpenQueues OpenQueues;
  TStandInQueueByName QueueByName;

  explicit TStandIn(const char* variant) {
    Library = dlopen(StandInPath(variant).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!Library) throw std::runtime_error(dlerror());
    Inject = Sym<TStandInInject>("StandInInject");
    WaitAnswer = Sym<TStandInWaitAnswer>("StandInWaitAnswer");
    SetAdministrator = Sym<TStandInSetAdministrator>("StandInSetAdministrator");
    Reservation = Sym<TStandInReservation>("StandInReservation");
    GroupState = Sym<TStandInGroupState>("StandInGroupState");
    Initialized = Sym<TStandInInitialized>("StandInInitialized");
    OpenQueues = Sym<TStandInOpenQueues>("StandInOpenQueues");
    QueueByName = Sym<TStandInQueueByName>("StandInQueueByName");
  }
  template <class F>
  F Sym(const char* name) {
    return reinterpret_cast<F>(dlsym(Library, name));
  }
  // Injects and waits for the answer (or the drop).
  THttpApiStandInAnswer Call(const THttpApiStandInRequest& request) {
    uint64_t id = Inject(&request);
    EXPECT_NE(id, 0u) << request.Url;
    THttpApiStandInAnswer answer;
    EXPECT_TRUE(id && WaitAnswer(id, 10000, &answer)) << request.Url;
    return answer;
  }
};

}  // namespace kav::testkit
