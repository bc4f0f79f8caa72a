/*
 * Gathers what an update run changes in a live Store: names the store already holds set their
 * position's bit in kept_, and other names go to added_. Gathering stops for good, until clear(),
 * once added_ outgrows a sixteenth of the live count or a position lies past the bitmap; applyTo
 * then counts the unmarked live names as leaving.
 */
#include "update/list_change.h"

#include <algorithm>

#include "collections/store.h"
#include "core/log.h"

namespace sv {

ListChange::ListChange(const Store& live)
    : live_(live),
      revision_(live.Revision()),
      liveCount_(static_cast<size_t>(live.Count())),
      limit_(liveCount_ / 16),
      kept_((live.PositionEnd() + 63) / 64) {}

bool ListChange::tooLarge() const noexcept { return added_.size() > limit_; }

void ListChange::add(std::string_view name) {
    if (overflowed_) return;
    uint64_t position = live_.Position(name);
    // A zero position is treated as a name the live list lacks.
    if (position == 0) {
        added_.insert(name);
        overflowed_ = tooLarge();
        if (overflowed_) added_.clear();
        return;
    }
    if (position / 64 >= kept_.size()) {  // the live list grew meanwhile: a rebuild it is
        overflowed_ = true;
        added_.clear();
        return;
    }
    uint64_t& word = kept_[position / 64];
    const uint64_t bit = uint64_t{1} << (position % 64);
    if ((word & bit) == 0) {
        word |= bit;
        ++keptCount_;
    }
}

void ListChange::clear() {
    std::fill(kept_.begin(), kept_.end(), 0);
    keptCount_ = 0;
    added_.clear();
    overflowed_ = false;
}

bool ListChange::applyTo(Store& live) {
    // The names that leave count too: a source dropped with half the list is a rebuild.
    if (overflowed_ || liveCount_ - keptCount_ + added_.size() > limit_) return false;
    if (!live.ApplyChange(revision_, kept_, added_)) return false;
    log::debugf("Live blocklist changed in place: %s names left, %s joined", std::to_string(liveCount_ - keptCount_),
                std::to_string(added_.size()));
    return true;
}

}  // namespace sv
