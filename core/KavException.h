// The exception family of the framework.
//
// Every framework error derives from EKavException, itself a std::exception
// and a TObject: ClassName() gives the class name as written here
// ("EORMException"...), never a compiler name. Messages are UTF-8 text.
// ExceptionClassName() gives a readable class name for any std::exception,
// including those thrown by the standard library.
//
// An exception object is immutable once thrown; copies may cross threads.
#pragma once

#include <exception>
#include <string>

#include "core/KavObject.h"

namespace kav {

// Base of every exception with a class descriptor.
class Exception : public TObject, public std::exception {
  KAV_CLASS(Exception, TObject, "KavException")
 public:
  Exception() = default;
  explicit Exception(RawUTF8 message) : fMessage(std::move(message)) {}
  const char* what() const noexcept override { return fMessage.c_str(); }
  const RawUTF8& Message() const { return fMessage; }

 private:
  RawUTF8 fMessage;
};

// Declares exception class Name deriving from Parent with the constructors of Parent.
#define KAV_EXCEPTION_CLASS(Name, Parent)   \
  class Name : public Parent {              \
    KAV_CLASS(Name, Parent, "KavException") \
   public:                                  \
    using Parent::Parent;                   \
  }

// Base of every framework error.
KAV_EXCEPTION_CLASS(EKavException, Exception);
// Errors of the ORM and REST layers.
KAV_EXCEPTION_CLASS(EORMException, EKavException);
KAV_EXCEPTION_CLASS(EModelException, EORMException);
KAV_EXCEPTION_CLASS(EServiceException, EORMException);
KAV_EXCEPTION_CLASS(ESecurityException, EORMException);
KAV_EXCEPTION_CLASS(EParsingException, EORMException);
KAV_EXCEPTION_CLASS(EBusinessLayerException, EORMException);
KAV_EXCEPTION_CLASS(EInterfaceFactoryException, EKavException);
KAV_EXCEPTION_CLASS(EHttpServerException, EKavException);

// SQLite errors, with the SQLite result code (0 when none).
class ESQLite3Exception : public EKavException {
  KAV_CLASS(ESQLite3Exception, EKavException, "KavException")
 public:
  ESQLite3Exception() = default;
  explicit ESQLite3Exception(RawUTF8 message, int errorCode = 0)
      : EKavException(std::move(message)), fErrorCode(errorCode) {}
  int ErrorCode() const { return fErrorCode; }

 private:
  int fErrorCode = 0;
};

// Socket errors, with the last socket error code (0 when none).
class ECrtSocket : public EKavException {
  KAV_CLASS(ECrtSocket, EKavException, "KavException")
 public:
  ECrtSocket() = default;
  explicit ECrtSocket(RawUTF8 message, int lastError = 0)
      : EKavException(std::move(message)), fLastError(lastError) {}
  int LastError() const { return fLastError; }

 private:
  int fLastError = 0;
};

// Errors of the kernel-mode HTTP server stand-in: the code and the call that failed.
class EHttpApiServer : public ECrtSocket {
  KAV_CLASS(EHttpApiServer, ECrtSocket, "KavException")
 public:
  EHttpApiServer() = default;
  EHttpApiServer(RawUTF8 message, int lastError, int lastApi = -1)
      : ECrtSocket(std::move(message), lastError), fLastApi(lastApi) {}
  explicit EHttpApiServer(RawUTF8 message) : ECrtSocket(std::move(message)) {}
  int LastApi() const { return fLastApi; }

 private:
  int fLastApi = -1;
};

// Stream and file errors.
KAV_EXCEPTION_CLASS(EStreamError, EKavException);

// A readable class name for any exception: the descriptor name for the
// framework's own, the demangled C++ name otherwise ("std::out_of_range").
std::string ExceptionClassName(const std::exception& e);

}  // namespace kav
