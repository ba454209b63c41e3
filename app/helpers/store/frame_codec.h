#pragma once

#include "store_value.h"

#include <QByteArray>
#include <QByteArrayView>

#include <optional>
#include <vector>

// One record of the store file: a key and its new value, or no value for a
// deletion.
struct Frame {
    StoreKey key;
    std::optional<StoreValue> value;

    bool operator==(const Frame&) const = default;
};

// A frame found in a file, with where its bytes are.
struct ScannedFrame {
    Frame frame;
    qint64 offset = 0;
    qint64 length = 0;
};

struct FrameScan {
    std::vector<ScannedFrame> frames;
    // Bytes from the start of the file up to the end of the last good frame.
    qint64 validLength = 0;
};

// The store's file format. A frame is, little-endian throughout:
//   u32 frame length (whole frame, this field and the checksum included)
//   u8 key kind (1 text, 0 integer), then u8 length + UTF-8 bytes, or u32 key
//   value, absent in a deletion: u8 type (0 null, 1 integer as f64, 2 f64,
//   3 bool, 4 text as u32 byte count + UTF-8 bytes) and its payload
//   u32 CRC-32 (zlib) of everything before it in the frame
class FrameCodec {
public:
    static constexpr int maxKeyBytes = 255;
    static constexpr qint64 minFrameLength = 8;

    // Throws std::invalid_argument for a text key longer than 255 UTF-8 bytes.
    static QByteArray encode(const Frame& frame);

    // Reads frames from the start until one is short, runs past the end,
    // fails its checksum or cannot be read.
    static FrameScan scan(QByteArrayView bytes);
};
