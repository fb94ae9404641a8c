/*
 * Keeps a process-wide table of named points where threads can be counted, run callbacks and be
 * made to wait. A thread passing a point leaves at once unless the table is armed; otherwise it
 * counts its pass, runs the callbacks and then blocks if the point is held. One mutex guards the
 * table and one condition variable serves every name, so wake-ups go to all waiters and each
 * rechecks its own condition.
 */
#include "platform/syncPoints.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace pelk::vum::dak::platform::syncPoints {

namespace {

struct Point {
    bool held = false;
    int waiting = 0;
    int passes = 0;
    unsigned long releases = 0;
    std::vector<std::function<void()>> callbacks;
};

// Never destroyed: a thread may pass a point while the process exits.
struct Points {
    std::mutex mutex;
    std::condition_variable changed;
    // The transparent comparison lets reached() look up a string_view without building a string.
    std::map<std::string, Point, std::less<>> byName;
    std::atomic<bool> armed{false};

    static Points& of() {
        static auto* points = new Points;
        return *points;
    }
};

}  // namespace

bool compiledIn() {
#ifdef VUMDAK_SYNC_POINTS
    return true;
#else
    return false;
#endif
}

void reached(std::string_view name) {
    Points& points = Points::of();
    if (!points.armed.load(std::memory_order_acquire)) return;
    std::vector<std::function<void()>> callbacks;
    {
        std::lock_guard lock(points.mutex);
        auto it = points.byName.find(name);
        if (it == points.byName.end()) {
            it = points.byName.emplace(std::string(name), Point{}).first;
        }
        ++it->second.passes;
        // Copied so that the callbacks run without the mutex, which is not recursive: a callback
        // may itself call hold() or release().
        callbacks = it->second.callbacks;
    }
    points.changed.notify_all();
    for (const auto& callback : callbacks) callback();
    std::unique_lock lock(points.mutex);
    // The entry is sure to exist, since clear() resets entries but never erases them. held is read
    // only now, so a hold set by a callback stops this same thread.
    Point& point = points.byName.find(name)->second;
    if (!point.held) return;
    const unsigned long release = point.releases;
    ++point.waiting;
    points.changed.notify_all();
    // Waits for the count to move, not for held to drop: if release() takes it from 3 to 4 and
    // hold() follows before this thread wakes, it still goes on.
    points.changed.wait(lock, [&] { return point.releases != release; });
    --point.waiting;
}

void arm() { Points::of().armed = true; }

void hold(const std::string& name) {
    Points& points = Points::of();
    std::lock_guard lock(points.mutex);
    points.byName[name].held = true;
    points.armed = true;
}

bool awaitHeld(const std::string& name, std::chrono::milliseconds limit) {
    Points& points = Points::of();
    std::unique_lock lock(points.mutex);
    return points.changed.wait_for(lock, limit, [&] { return points.byName[name].waiting > 0; });
}

void release(const std::string& name) {
    Points& points = Points::of();
    {
        std::lock_guard lock(points.mutex);
        Point& point = points.byName[name];
        point.held = false;
        ++point.releases;
    }
    points.changed.notify_all();
}

void onReach(const std::string& name, std::function<void()> callback) {
    Points& points = Points::of();
    std::lock_guard lock(points.mutex);
    points.byName[name].callbacks.push_back(std::move(callback));
    points.armed = true;
}

int passes(const std::string& name) {
    Points& points = Points::of();
    std::lock_guard lock(points.mutex);
    auto it = points.byName.find(name);
    return it == points.byName.end() ? 0 : it->second.passes;
}

void clear() {
    Points& points = Points::of();
    {
        std::lock_guard lock(points.mutex);
        for (auto& [name, point] : points.byName) {
            point.held = false;
            // Frees the waiting threads as release() does; waiting is left alone because each
            // thread lowers it itself on its way out.
            ++point.releases;
            point.callbacks.clear();
            point.passes = 0;
        }
        points.armed = false;
    }
    points.changed.notify_all();
}

}  // namespace pelk::vum::dak::platform::syncPoints
