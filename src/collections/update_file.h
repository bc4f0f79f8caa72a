// The update file's records (a signed 32-bit little-endian length, then the name), read from
// bytes that arrive in pieces.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/log.h"

namespace sv {

class UpdateFileReader {
public:
    // Hands the name of each whole record to `onName`, in file order; a record cut at the end of
    // `bytes` waits for the next piece. A negative length is an error, and nothing after it is
    // read.
    template <class F>
    Error feed(std::string_view bytes, F&& onName) {
        while (!bytes.empty()) {
            if (!pending_.empty()) {
                // Complete the record cut by the last piece: its length first, then its name.
                size_t want = pending_.size() < 4 ? 4 : 4 + lengthAt(pending_);
                size_t take = std::min(want - pending_.size(), bytes.size());
                pending_.append(bytes.substr(0, take));
                bytes.remove_prefix(take);
                if (pending_.size() < 4) break;  // every byte taken, the length still incomplete
                if (recordLength(pending_) < 0) return invalidLength(pending_);
                if (pending_.size() == 4 + lengthAt(pending_)) {
                    onName(std::string_view(pending_).substr(4));
                    pending_.clear();
                }
                continue;
            }
            if (bytes.size() < 4) break;
            if (recordLength(bytes) < 0) return invalidLength(bytes);
            size_t n = lengthAt(bytes);
            if (bytes.size() - 4 < n) break;
            onName(bytes.substr(4, n));
            bytes.remove_prefix(4 + n);
        }
        pending_.append(bytes);
        return {};
    }

    // After the last piece: a name cut short is an error ("unexpected EOF"); a length with
    // nothing behind it is ignored.
    Error finish() const {
        if (!pending_.empty() && pending_.size() != 4) return Error::unexpectedEOF();
        return {};
    }

private:
    static int32_t recordLength(std::string_view head) {
        auto b = [&](size_t i) { return uint32_t{static_cast<unsigned char>(head[i])}; };
        return static_cast<int32_t>(b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24);
    }
    // Only for a length already found not negative.
    static size_t lengthAt(std::string_view head) { return static_cast<size_t>(recordLength(head)); }
    static Error invalidLength(std::string_view head) {
        return Error(format("update store: invalid record length %d", int64_t{recordLength(head)}));
    }

    std::string pending_;  // a record cut at the end of a piece
};

}  // namespace sv
