// ListChange: what an update run changes in a large live blocklist, gathered without building
// the list a second time. A name that is already live sets its bit in a bitmap over the live
// set's positions; any other name joins `added`. Live names whose bit stays clear leave when
// the change is applied. The change is applied under the live list's lock, which holds up DNS
// queries meanwhile, so once it outgrows a sixteenth of the list gathering stops and the run
// builds the list anew beside the live one.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "collections/domain_set.h"
#include "update/source_fetch.h"

namespace sv {

class Store;

class ListChange final : public update::NameSink {
public:
    explicit ListChange(const Store& live);

    void add(std::string_view name) override;
    void clear() override;

    // True when the change grew too large to be worth gathering.
    bool overflowed() const noexcept { return overflowed_; }
    // Applies the change to `live`; false when it overflowed or the live list changed meanwhile.
    bool applyTo(Store& live);

private:
    bool tooLarge() const noexcept;

    const Store& live_;
    uint64_t revision_;
    size_t liveCount_;
    size_t limit_;
    std::vector<uint64_t> kept_;  // one bit per live position
    size_t keptCount_ = 0;
    DomainSet added_;
    bool overflowed_ = false;
};

}  // namespace sv
