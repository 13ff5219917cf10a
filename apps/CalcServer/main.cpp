// CalcServer: publishes the calculator service (ICalculator, "Calculator.Add")
// and the client-code wrappers under /root over HTTP, port 888 by default.
// Its tables (users and groups) live in memory and are saved to "test.json"
// in the working folder at shutdown; every call but the wrappers, the clock
// and the login needs a session. Enter, SIGINT or SIGTERM stops it.
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>

#include "CalcInterface.h"
#include "CalcService.h"
#include "apps/Common/ProgramConsole.h"
#include "apps/Common/ProgramFiles.h"
#include "apps/Common/ProgramOptions.h"
#include "log/KavLog.h"
#include "net/TabrixHttpServer.h"
#include "orm/TabrixAuthNegotiate.h"
#include "orm/TabrixAuthSchemes.h"
#include "orm/TabrixAuthUser.h"
#include "orm/TabrixRecordAuth.h"
#include "orm/TabrixModel.h"
#include "storage/TabrixFullMemoryServer.h"
#include "templates/TabrixWrappers.h"

using namespace kav;

namespace {

constexpr const char* SUMMARY =
    "Publishes the calculator service (POST /root/Calculator.Add with [n1,n2]) and\n"
    "the client-code wrappers (/root/wrapper) over HTTP. Calls need a session: the\n"
    "default users (Admin, Supervisor, User) are created on the first run with the\n"
    "password whose hash TABRIX_INITIAL_PASSWORD_HASH holds (see tabrix-passwd).\n"
    "Users and groups are kept in test.json in the working folder. Enter, SIGINT or\n"
    "SIGTERM stops the server.";

// The template folders of the wrapper endpoint: the two relative to the
// working folder the design names, then the templates shipped beside the
// program.
std::vector<RawUTF8> TemplateFolders() {
  return {"../../../CrossPlatform/templates", "../../../../CrossPlatform/templates",
          ProgramFolder() + "templates"};
}

// Runs until Enter (any line), SIGINT or SIGTERM. A closed input (a server
// started without a console) leaves only the signals.
void WaitForStop(TStopSignals& signals) {
  TConsoleInput input(signals);
  std::string line;
  while (input.Wait(line) == TConsoleEvent::InputClosed)
    ConsoleWrite("Console input closed: SIGINT or SIGTERM stops the server.\n");
}

}  // namespace

int main(int argc, char** argv) {
  TStopSignals signals;  // before any thread starts
  TProgramOptions options;
  const TProgramDescription program{"CalcServer", SUMMARY, "888", false};
  if (int code = ParseProgramOptions(argc, argv, program, options); code >= 0) return code;
  CalculatorRegistered();  // keeps the registering unit linked in
  // "test.json" holds the users' password hashes: what this program
  // creates is readable by its own user only.
  ::umask(077);

  // Every level but none, to the log file and to the console.
  TKavLogFamily& log = TSQLLog::Family();
  log.SetLevel(LOG_VERBOSE);
  log.SetEchoToConsole(LOG_VERBOSE);
  if (InitialPasswordHash().empty()) ConsoleWrite(InitialPasswordHashHelp() + "\n");

  SetMainThread();
  TMainThreadPumpScope pumping;
  try {
    // Created in this order, freed in the reverse one, also when a step
    // raises: the HTTP server, then the REST server (which saves
    // "test.json" when a table changed), then the model.
    // No table of its own: only the group and user tables sessions need.
    TSQLModel model({&TSQLAuthGroup::StaticClassInfo(), &TSQLAuthUser::StaticClassInfo()}, "root");
    auto rest = std::make_unique<TSQLRestServerFullMemory>(&model, "test.json", false, true);
    rest->AuthenticationRegister(std::make_unique<TSQLRestServerAuthenticationDefault>());
    // Single sign-on after it, where this machine can accept Kerberos logins.
    if (auto sso = TSQLRestServerAuthenticationSSPI::CreateIfAvailable())
      rest->AuthenticationRegister(std::move(sso));
    PublishWrapperMethod(rest.get(), TemplateFolders(), "");
    rest->ServiceRegister(&TServiceCalculator::StaticClassInfo(), {TypeInfo<ICalculator>()},
                          sicShared);
    auto http = std::make_unique<TSQLHttpServer>(
        ListenText(options), std::vector<TSQLRestServer*>{rest.get()}, "+",
        useHttpApiRegisteringURI, 32, options.Security(), "", "", options.Https);
    http->SetAccessControlAllowOrigin("*");
    ConsoleWrite("\nBackground server is running.\n\n");
    ConsoleWrite("Cross-Platform wrappers are available at localhost:" + http->BoundPort() + "/" +
                 "root" + "/wrapper\n\n");
    ConsoleWrite("\nPress [Enter] to close the server.\n\n");
    WaitForStop(signals);
    http.reset();
    rest.reset();
  } catch (const ECrtSocket& e) {
    std::fprintf(stderr, "%s\n", ListenFailureText("CalcServer", options, e).c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", FatalText(e).c_str());
    return 1;
  }
  return 0;
}
