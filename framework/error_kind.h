// Why an exchange failed, as the counters and the events name it.
#pragma once

#include <array>
#include <cstddef>

namespace kovrin::framework {

enum class ErrorKind {
    Timeout,     // no reply, or a reply cut short
    Crc,         // the reply's check sum is wrong
    Exception,   // the slave answered with an exception
    Malformed,   // a reply of the wrong function, length or content
    WrongSlave,  // a reply from another slave (or unit)
    ExtraBytes,  // bytes after the reply, or waiting before the request
    Port,        // the line cannot be opened, or was lost
    Other,
};

struct ErrorKindName {
    ErrorKind kind;
    const char* name;
};

inline constexpr std::array<ErrorKindName, 8> kErrorKindNames{{
    {ErrorKind::Timeout, "timeout"},
    {ErrorKind::Crc, "crc"},
    {ErrorKind::Exception, "exception"},
    {ErrorKind::Malformed, "malformed"},
    {ErrorKind::WrongSlave, "wrong_slave"},
    {ErrorKind::ExtraBytes, "extra_bytes"},
    {ErrorKind::Port, "port"},
    {ErrorKind::Other, "other"},
}};

constexpr size_t index_of(ErrorKind k) { return static_cast<size_t>(k); }

}  // namespace kovrin::framework
