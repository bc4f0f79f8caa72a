// Answers from local names, written in place: the records of the asked type with AA set,
// NODATA and NXDOMAIN for local zones, CNAME chains followed within local data, and the hand
// back to the usual path when a chain leaves local data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dns/wire.h"
#include "localnames/local_names.h"

namespace sv::dns {

// The longest chain of CNAMEs followed; a longer one, or a loop, is answered SERVFAIL.
inline constexpr int kMaxLocalChain = 8;
// The UDP payload the answers announce in their OPT record.
inline constexpr uint16_t kLocalEdnsPayload = 1232;

// Local names answer standard queries of class IN only; anything else takes the usual path.
bool asksLocalNames(const MessageView& query);

struct LocalAnswer {
    enum class Kind {
        Answered,  // `length` bytes are the whole answer
        Chase,     // `length` bytes hold the chain so far; `target` is to be resolved the usual way
    };
    Kind kind = Kind::Answered;
    size_t length = 0;
    std::string_view target;  // Chase: canonical name, valid while the snapshot lives
};

// Writes the answer to `query` for `match` (a Records, NoData or NxDomain verdict of `names`)
// into `out`, which holds `capacity` bytes. An answer longer than `limit` (the client's UDP
// payload, or 65535 over TCP) goes out as header and question with TC set. The answer echoes
// the first question as received and carries an OPT record when the query had one.
LocalAnswer writeLocalAnswer(const MessageView& query, const localnames::LocalNames& names,
                             const localnames::LocalMatch& match, uint8_t* out, size_t capacity, size_t limit);

// Completes a Chase: appends the answer records of `resolved` (the answer to the same question
// for the chase target, from the cache or an upstream) to the chain in `out` (`length` bytes),
// with every name written out in full, and takes its response code. Returns the new length; as
// above, an answer longer than `limit` goes out truncated with TC set.
size_t appendChasedAnswer(const MessageView& query, const MessageView& resolved, uint8_t* out, size_t length,
                          size_t capacity, size_t limit);

// The UDP payload a client takes: its EDNS0 size when 512 or more, else 512.
size_t udpLimit(const MessageView& query);

}  // namespace sv::dns
