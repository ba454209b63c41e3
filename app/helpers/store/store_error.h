#pragma once

#include <QString>

#include <stdexcept>

// A store that cannot be opened or written. The message names the folder or
// file and the reason, and is fit to show to a person.
class StoreError : public std::runtime_error {
public:
    explicit StoreError(const QString& message)
        : std::runtime_error(message.toStdString())
    {}
};
