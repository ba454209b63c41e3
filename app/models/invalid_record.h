#pragma once

#include <stdexcept>
#include <string>

// A JSON object that does not make a valid record (wrong member type, not an
// object, unreadable text). Callers catch it at the boundary of their call.
class InvalidRecord : public std::runtime_error {
public:
    explicit InvalidRecord(const std::string& message)
        : std::runtime_error(message)
    {}
};
