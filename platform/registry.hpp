// A shared list: every append, removal and walk is atomic against the other
// threads. A walk goes over a snapshot, so it neither fails nor skips an entry
// that was present when it began while other threads add or remove.
#pragma once

#include <algorithm>
#include <vector>

#include "platform/record.hpp"

namespace pelk::vum::dak::platform {

template <class T>
class Registry {
public:
    void append(T item) {
        RecordLock lock(recordMutex());
        items_.push_back(std::move(item));
    }
    // Removes the first entry equal to item; returns whether there was one.
    bool remove(const T& item) {
        RecordLock lock(recordMutex());
        auto it = std::find(items_.begin(), items_.end(), item);
        if (it == items_.end()) return false;
        items_.erase(it);
        return true;
    }
    std::vector<T> snapshot() const {
        RecordLock lock(recordMutex());
        return items_;
    }
    std::size_t size() const {
        RecordLock lock(recordMutex());
        return items_.size();
    }
    void clear() {
        RecordLock lock(recordMutex());
        items_.clear();
    }
    // Appends and returns the size after the append, in one step.
    std::size_t appendCounted(T item) {
        RecordLock lock(recordMutex());
        items_.push_back(std::move(item));
        return items_.size();
    }

private:
    std::vector<T> items_;
};

}  // namespace pelk::vum::dak::platform
