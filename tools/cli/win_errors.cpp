/*
 * Turns a Windows error number into its symbolic name and a short meaning, from two constant
 * tables: one for plain codes, which fit in 16 bits, the other for full 32-bit HRESULTs.
 * DescribeError builds the text of a message and asks LookupError for the words; LookupError
 * brings the number into unsigned 32-bit form and picks the table by its size. The tables are
 * built on first use and not changed afterwards, so no set-up call is needed. A number without an
 * entry is not a failure: the text then carries the number alone.
 */
#include "tools/cli/win_errors.h"

#include <cstdio>
#include <map>

namespace glint::tools::cli {
namespace {

using Table = std::map<unsigned long, WinError>;

// The table of codes up to 0xFFFF. LookupError searches it only for values in that range, given as
// such or cut from the low half of a 0x8007xxxx HRESULT, so a larger key added here would never be
// found. Both views in an entry point at string literals, which live as long as the program, so a
// copied WinError stays valid.
const Table& Errors() {
  // A function-local static is built by the first call, and the language makes concurrent first
  // calls wait for it; being const, it can then be read from several threads without a lock. The
  // map sorts by key, so the order of the lines does not matter, but each code must stand here
  // once: a repeated key is dropped without an error and one of the two texts is lost.
  static const Table table = {
      {0, {"ERROR_SUCCESS", "no error"}},
      {1, {"ERROR_INVALID_FUNCTION", "the function is not valid here"}},
      {2, {"ERROR_FILE_NOT_FOUND", "the file (or registry key) does not exist"}},
      {3, {"ERROR_PATH_NOT_FOUND", "a folder of the path does not exist"}},
      {4, {"ERROR_TOO_MANY_OPEN_FILES", "too many files are open"}},
      {5, {"ERROR_ACCESS_DENIED", "access is denied"}},
      {6, {"ERROR_INVALID_HANDLE", "the handle is not valid"}},
      {8, {"ERROR_NOT_ENOUGH_MEMORY", "not enough memory"}},
      {13, {"ERROR_INVALID_DATA", "the data is not valid"}},
      {14, {"ERROR_OUTOFMEMORY", "out of memory"}},
      {18, {"ERROR_NO_MORE_FILES", "no more files"}},
      {29, {"ERROR_WRITE_FAULT", "the device cannot be written"}},
      {30, {"ERROR_READ_FAULT", "the device cannot be read"}},
      {31, {"ERROR_GEN_FAILURE", "a device does not work"}},
      {32, {"ERROR_SHARING_VIOLATION", "another process has the file open"}},
      {38, {"ERROR_HANDLE_EOF", "the end of the file was reached"}},
      {50, {"ERROR_NOT_SUPPORTED", "the request is not supported"}},
      {80, {"ERROR_FILE_EXISTS", "the file exists"}},
      {87, {"ERROR_INVALID_PARAMETER", "a parameter is not valid"}},
      {109, {"ERROR_BROKEN_PIPE", "the pipe has ended"}},
      {111, {"ERROR_BUFFER_OVERFLOW", "the file name is too long"}},
      {112, {"ERROR_DISK_FULL", "the disk is full"}},
      {120, {"ERROR_CALL_NOT_IMPLEMENTED", "the call is not implemented"}},
      {122, {"ERROR_INSUFFICIENT_BUFFER", "the buffer is too small"}},
      {123, {"ERROR_INVALID_NAME", "the name or path is not valid"}},
      {126, {"ERROR_MOD_NOT_FOUND", "the module was not found"}},
      {127, {"ERROR_PROC_NOT_FOUND", "the procedure was not found"}},
      {131, {"ERROR_NEGATIVE_SEEK", "a seek before the start of the file"}},
      {145, {"ERROR_DIR_NOT_EMPTY", "the folder is not empty"}},
      {161, {"ERROR_BAD_PATHNAME", "the path is not valid"}},
      {183, {"ERROR_ALREADY_EXISTS", "it already exists"}},
      {193, {"ERROR_BAD_EXE_FORMAT", "not a program this system can run"}},
      {206, {"ERROR_FILENAME_EXCED_RANGE", "the file name is too long"}},
      {234, {"ERROR_MORE_DATA", "more data is available"}},
      {259, {"ERROR_NO_MORE_ITEMS", "no more items"}},
      {267, {"ERROR_DIRECTORY", "the name is not a folder"}},
      {288, {"ERROR_NOT_OWNER", "the mutex is not owned by the caller"}},
      {740, {"ERROR_ELEVATION_REQUIRED", "the operation needs elevation"}},
      {998, {"ERROR_NOACCESS", "invalid access to memory"}},
      {1011, {"ERROR_CANTOPEN", "the registry key cannot be opened"}},
      {1012, {"ERROR_CANTREAD", "the registry key cannot be read"}},
      {1013, {"ERROR_CANTWRITE", "the registry key (or file) cannot be written"}},
      {1015, {"ERROR_REGISTRY_CORRUPT", "the registry is damaged"}},
      {1018, {"ERROR_KEY_DELETED", "the registry key was marked for deletion"}},
      {1051, {"ERROR_DEPENDENT_SERVICES_RUNNING", "services that depend on it are running"}},
      {1052, {"ERROR_INVALID_SERVICE_CONTROL", "the service does not accept this control"}},
      {1053, {"ERROR_SERVICE_REQUEST_TIMEOUT", "the service did not answer in time"}},
      {1054, {"ERROR_SERVICE_NO_THREAD", "no thread could be created for the service"}},
      {1055, {"ERROR_SERVICE_DATABASE_LOCKED", "the service database is locked"}},
      {1056, {"ERROR_SERVICE_ALREADY_RUNNING", "the service is already running"}},
      {1057, {"ERROR_INVALID_SERVICE_ACCOUNT", "the service account is not valid"}},
      {1058, {"ERROR_SERVICE_DISABLED", "the service is disabled"}},
      {1060, {"ERROR_SERVICE_DOES_NOT_EXIST", "no such service is installed"}},
      {1061, {"ERROR_SERVICE_CANNOT_ACCEPT_CTRL", "the service cannot take a control now"}},
      {1062, {"ERROR_SERVICE_NOT_ACTIVE", "the service has not been started"}},
      {1063,
       {"ERROR_FAILED_SERVICE_CONTROLLER_CONNECT",
        "the program was not started by the service control manager"}},
      {1064, {"ERROR_EXCEPTION_IN_SERVICE", "the service failed while handling a control"}},
      {1066, {"ERROR_SERVICE_SPECIFIC_ERROR", "the service reported an error of its own"}},
      {1067, {"ERROR_PROCESS_ABORTED", "the process ended unexpectedly"}},
      {1072, {"ERROR_SERVICE_MARKED_FOR_DELETE", "the service is marked for deletion"}},
      {1073, {"ERROR_SERVICE_EXISTS", "the service already exists"}},
      {1077, {"ERROR_SERVICE_NEVER_STARTED", "the service has never been started"}},
      {1078, {"ERROR_DUPLICATE_SERVICE_NAME", "the name is in use as a service name"}},
      {1083, {"ERROR_SERVICE_NOT_IN_EXE", "the program does not hold that service"}},
      {1113, {"ERROR_NO_UNICODE_TRANSLATION", "the text has no Unicode mapping"}},
      {1368, {"ERROR_CANNOT_IMPERSONATE", "cannot impersonate"}},
      {1400, {"ERROR_INVALID_WINDOW_HANDLE", "the window handle is not valid"}},
      {1460, {"ERROR_TIMEOUT", "the operation timed out"}},
      {1814, {"ERROR_RESOURCE_NAME_NOT_FOUND", "the resource name was not found"}},
      {1824, {"RPC_S_UUID_LOCAL_ONLY", "the UUID is unique to this computer only"}},
      {10004, {"WSAEINTR", "the socket call was interrupted"}},
      {10009, {"WSAEBADF", "the file handle is not valid"}},
      {10013, {"WSAEACCES", "the socket access is not allowed"}},
      {10014, {"WSAEFAULT", "an address argument is not valid"}},
      {10022, {"WSAEINVAL", "an argument is not valid"}},
      {10024, {"WSAEMFILE", "too many open sockets"}},
      {10035, {"WSAEWOULDBLOCK", "the call would block"}},
      {10038, {"WSAENOTSOCK", "not a socket"}},
      {10048, {"WSAEADDRINUSE", "the address is in use"}},
      {10049, {"WSAEADDRNOTAVAIL", "the address is not available"}},
      {10050, {"WSAENETDOWN", "the network is down"}},
      {10053, {"WSAECONNABORTED", "the connection was aborted"}},
      {10054, {"WSAECONNRESET", "the connection was reset by the peer"}},
      {10055, {"WSAENOBUFS", "no buffer space is available"}},
      {10057, {"WSAENOTCONN", "the socket is not connected"}},
      {10060, {"WSAETIMEDOUT", "the connection timed out"}},
      {10061, {"WSAECONNREFUSED", "the connection was refused"}},
      {10091, {"WSASYSNOTREADY", "the network subsystem is not ready"}},
      {10093, {"WSANOTINITIALISED", "WSAStartup was not called"}},
      {12001, {"ERROR_WINHTTP_OUT_OF_HANDLES", "no more WinHTTP handles"}},
      {12002, {"ERROR_WINHTTP_TIMEOUT", "the request timed out"}},
      {12004, {"ERROR_WINHTTP_INTERNAL_ERROR", "an internal WinHTTP error"}},
      {12005, {"ERROR_WINHTTP_INVALID_URL", "the URL is not valid"}},
      {12006, {"ERROR_WINHTTP_UNRECOGNIZED_SCHEME", "the URL scheme is not http or https"}},
      {12007, {"ERROR_WINHTTP_NAME_NOT_RESOLVED", "the host name cannot be resolved"}},
      {12017, {"ERROR_WINHTTP_OPERATION_CANCELLED", "the request was cancelled"}},
      {12018, {"ERROR_WINHTTP_INCORRECT_HANDLE_TYPE", "the handle is of the wrong type"}},
      {12019, {"ERROR_WINHTTP_INCORRECT_HANDLE_STATE", "the handle is in the wrong state"}},
      {12029, {"ERROR_WINHTTP_CANNOT_CONNECT", "the connection to the host failed"}},
      {12030, {"ERROR_WINHTTP_CONNECTION_ERROR", "the connection was reset or closed"}},
      {12032, {"ERROR_WINHTTP_RESEND_REQUEST", "the request must be sent again"}},
      {12150, {"ERROR_WINHTTP_HEADER_NOT_FOUND", "the header is not in the response"}},
      {12152, {"ERROR_WINHTTP_INVALID_SERVER_RESPONSE", "the host's response is not valid"}},
      {12156, {"ERROR_WINHTTP_REDIRECT_FAILED", "the redirection failed"}},
      {12157, {"ERROR_WINHTTP_SECURE_CHANNEL_ERROR", "the TLS channel failed"}},
      {12175, {"ERROR_WINHTTP_SECURE_FAILURE", "the host's certificate is not trusted"}},
  };
  return table;
}

// The table of values above 0xFFFF, searched as whole 32-bit numbers. Win32 errors wrapped as
// 0x8007xxxx need no line here, since LookupError falls back to Errors() for them; a line for one
// would be found first and hide the text of the plain error.
const Table& Results() {
  static const Table table = {
      {0x80004001, {"E_NOTIMPL", "not implemented"}},
      {0x80004002, {"E_NOINTERFACE", "the interface is not supported"}},
      {0x80004003, {"E_POINTER", "a pointer is not valid"}},
      {0x80004005, {"E_FAIL", "unspecified failure"}},
      {0x8000FFFF, {"E_UNEXPECTED", "unexpected failure"}},
      {0x80010106, {"RPC_E_CHANGED_MODE", "COM was initialised in another mode"}},
      {0x80040154, {"REGDB_E_CLASSNOTREG", "the class is not registered"}},
      {0x800401F0, {"CO_E_NOTINITIALIZED", "COM is not initialised"}},
      {0x80090001, {"NTE_BAD_UID", "the provider handle is not valid"}},
      {0x80090002, {"NTE_BAD_HASH", "the hash object is not valid"}},
      {0x80090003, {"NTE_BAD_KEY", "the key is not valid"}},
      {0x80090006, {"NTE_BAD_SIGNATURE", "the signature is not valid"}},
      {0x80090008, {"NTE_BAD_ALGID", "the algorithm is not valid"}},
      {0x80090009, {"NTE_BAD_FLAGS", "the flags are not valid"}},
      {0x8009000A, {"NTE_BAD_TYPE", "the type is not valid"}},
      {0x8009000C, {"NTE_BAD_HASH_STATE", "the hash is finished"}},
      {0x8009000F, {"NTE_EXISTS", "the key container exists"}},
      {0x80090016, {"NTE_BAD_KEYSET", "the key container does not exist"}},
      {0x80090017, {"NTE_PROV_TYPE_NOT_DEF", "the provider type is not defined"}},
      {0x80090019, {"NTE_KEYSET_NOT_DEF", "the key container is not defined"}},
      {0x8009001E, {"NTE_PROV_DLL_NOT_FOUND", "the provider's module was not found"}},
      {0x80091007, {"CRYPT_E_HASH_VALUE", "the content does not match its hash"}},
      {0x80091008, {"CRYPT_E_INVALID_INDEX", "the signer index is not valid"}},
      {0x8009100E, {"CRYPT_E_SIGNER_NOT_FOUND", "the signer's certificate was not found"}},
      {0x80092004, {"CRYPT_E_NOT_FOUND", "the object was not found"}},
      {0x8009200A, {"CRYPT_E_UNEXPECTED_MSG_TYPE", "not a signed message"}},
      {0x80093100, {"CRYPT_E_ASN1_CORRUPT", "the encoding is damaged"}},
      {0x80093102, {"CRYPT_E_ASN1_EOD", "the encoding ends too early"}},
      {0x8009310B, {"CRYPT_E_ASN1_BADTAG", "the encoding has a wrong tag"}},
      {0x800B0100, {"TRUST_E_NOSIGNATURE", "there is no signature"}},
      {0x800B0101, {"CERT_E_EXPIRED", "the certificate has expired"}},
      {0x800B0109, {"CERT_E_UNTRUSTEDROOT", "the root certificate is not trusted"}},
      {0x800B010A, {"CERT_E_CHAINING", "no chain to a trusted root"}},
  };
  return table;
}

}  // namespace

// Normalises the number, searches one table, and tries the wrapped Win32 code when that search
// misses. The result is a copy of the entry. nullopt covers both a number outside 32 bits and one
// the tables do not list, so a caller cannot tell these two apart.
std::optional<WinError> LookupError(long long code) {
  // Only negative values that a signed 32-bit field can hold are moved up by 2^32. For example
  // -2147467259 becomes 2147500037, which is 0x80004005, E_FAIL. A small negative such as -1 is
  // moved too, to 0xFFFFFFFF, and then finds no entry.
  if (code < 0 && code >= -0x80000000LL)
    code += 0x100000000LL;  // a signed field's view of an HRESULT
  // What is still negative lay below the signed 32-bit range. This test has to come before the
  // cast: unsigned long has 32 bits on Windows, where 0x100000005 would be cut to 5 and reported
  // as ERROR_ACCESS_DENIED.
  if (code < 0 || code > 0xFFFFFFFFLL)
    return std::nullopt;
  auto value = static_cast<unsigned long>(code);
  // The split rests on the keys: none in Errors() is above 0xFFFF and none in Results() is at or
  // below it, so one search is enough. The largest plain code listed, 12175, is 0x2F8F.
  const Table& table = value <= 0xFFFF ? Errors() : Results();
  if (auto found = table.find(value); found != table.end())
    return found->second;
  // The upper half of an HRESULT holds the failure bit and the facility, the lower half the code;
  // 0x8007 there means a failure of the Win32 facility. 0x80070005 leaves 5, ERROR_ACCESS_DENIED,
  // and 0x80072EE7 leaves 0x2EE7, which is 12007, ERROR_WINHTTP_NAME_NOT_RESOLVED. A plain code
  // cannot get in here, as its upper half is zero.
  if ((value & 0xFFFF0000UL) == 0x80070000UL) {
    if (auto found = Errors().find(value & 0xFFFF); found != Errors().end())
      return found->second;
  }
  return std::nullopt;
}

// Writes the number first and the words after it, so a code without an entry still gives a
// message. -2147024891 gives "error 0x80070005 ERROR_ACCESS_DENIED (access is denied)", and 7,
// which is not listed, gives only "error 7".
std::string DescribeError(long long code) {
  std::string number;
  // Used for display alone: LookupError gets the untouched code and does its own conversion.
  // Adding 2^32 to a negative number cannot overflow.
  long long shown = code < 0 ? code + 0x100000000LL : code;
  // The same limit as between the two tables, so plain codes read in decimal and HRESULTs in hex.
  if (shown > 0xFFFF) {
    // Room for the widest long long: two characters of prefix, sixteen hex digits and the ending
    // zero make 19.
    char hex[24];
    // The 8 is a least width: 0x10000 is padded to 0x00010000, while a number above 32 bits shows
    // all its digits.
    std::snprintf(hex, sizeof(hex), "0x%08llX", shown);
    number = hex;
  } else {
    number = std::to_string(code);
  }
  std::string text = "error " + number;
  if (auto entry = LookupError(code))
    text += " " + std::string(entry->name) + " (" + std::string(entry->meaning) + ")";
  return text;
}

}  // namespace glint::tools::cli
