#pragma once

#include <QString>

#include <cstddef>
#include <variant>

// A value as the store keeps it. Integers are written as doubles (see
// FrameCodec), so only the first 2^53 read back exactly.
using StoreValue = std::variant<std::nullptr_t, qint64, double, bool, QString>;

// Keys are text in everything this client writes; integer keys are part of
// the file format and are kept when met.
using StoreKey = std::variant<quint32, QString>;
