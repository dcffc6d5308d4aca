// Names and one-sentence meanings of the codes a host sees: result codes,
// write outcomes, line-status reports, comm errors, and the few Win32 errors
// the registration functions return. Kept apart from the console host so
// that every tool prints a code the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace term {

struct CodeName {
    int64_t value;
    const char* name;
    const char* meaning;
};

struct CodeTable {
    const CodeName* entries;
    size_t count;
    const CodeName* Find(int64_t value) const;
};

// Result codes of ConnectDll and every PortDriver operation.
const CodeTable& ResultCodes();
// OnOutputComplete results, OnLineStatus values, OnCommError codes.
const CodeTable& OutputResults();
const CodeTable& LineStatusValues();
const CodeTable& CommErrors();
// Win32 error codes of the registry calls that registration makes.
const CodeTable& Win32Errors();

// "PORT_E_CLAIMTIMEOUT (200050): another program holds the port"; a code
// outside the table still prints with its number.
std::string DescribeResult(int32_t code);
std::string DescribeWin32Error(uint32_t code);
// What DllRegisterServer and DllUnregisterServer return, an HRESULT:
// "HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED) (0x80070005): no right to ...".
std::string DescribeRegistrationResult(int32_t code);
// "OUTPUT_COMPLETE", "COMM_ERROR_FRAMING", ...; "unknown (n)" otherwise.
std::string OutputResultName(uint32_t result);
std::string LineStatusName(uint32_t status);
std::string CommErrorName(uint32_t code);
// "WRITE_PRIORITY|WRITE_WAIT_REPLY", "none", extra bits as hex.
std::string WriteFlagsText(uint32_t flags);
// "HANDSHAKE_CTS"; "-1 (no port open)" for the value of a port never opened.
std::string HandshakeName(int32_t mode);

// Property numbers by the short names the console accepts ("handshake").
struct PropertyName {
    uint32_t number;
    const char* name;   // PROP_ constant
    const char* word;   // console word
    const char* meaning;
    bool writable;
};
const PropertyName* Properties(size_t* count);
const PropertyName* FindProperty(uint32_t number);
const PropertyName* FindPropertyWord(const std::string& word);

}  // namespace term
