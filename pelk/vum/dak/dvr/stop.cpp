// The stop of children: one operation that owns the whole order of a stop,
// whichever stops run beside it.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iostream>

#include "pelk/vum/dak/dvr/book.hpp"
#include "pelk/vum/dak/dvr/dvr.hpp"
#include "platform/guard.hpp"
#include "platform/syncPoints.hpp"

namespace pelk::vum::dak::dvr {

using namespace detail;

namespace detail {

// The segment a recorder is writing: the segment file it holds open, or the
// newest of its folder where that cannot be read.
std::string openSegmentOf(const platform::ChildProcess& recorder) {
    const std::string& target = recorder.args().back();
    const std::filesystem::path folder = std::filesystem::path(target).parent_path();
    std::error_code failed;
    std::filesystem::directory_iterator fds("/proc/" + std::to_string(recorder.pid()) + "/fd", failed);
    if (!failed)
        for (const auto& fd : fds) {
            std::error_code unreadable;
            const auto file = std::filesystem::read_symlink(fd.path(), unreadable);
            if (!unreadable && file.extension() == ".mp4" && file.parent_path().filename() == folder.filename())
                return (folder / file.filename()).string();
        }
    std::string newest;
    std::filesystem::directory_iterator files(folder, failed);
    if (!failed)
        for (const auto& file : files)
            if (file.path().extension() == ".mp4") newest = std::max(newest, file.path().string());
    return newest.empty() ? "(none found)" : newest;
}

}  // namespace detail

namespace {

// Kills the child (with its descendants as they are now, where tree), the
// book's lock held: nothing of the caller runs here.
void killLocked(const Pipe& child, bool tree, std::optional<std::string>& refused) {
    if (!tree) {
        child->kill();
        return;
    }
    try {
        child->signalTree(SIGKILL);
    } catch (...) {
        if (!refused) refused = platform::currentError();
        child->kill();
    }
}

// One stop in progress: what it takes, in one locked step, and then ends in
// its order. From the take until it is over the outputs of its recorders are
// marked, and every other stop finds what it ends in the book.
class StopRun {
public:
    StopRun(Logger& logger, bool trees) : logger_(logger), trees_(trees) {
        static std::atomic<unsigned long> stops{0};
        id_ = ++stops;
    }
    StopRun(const StopRun&) = delete;
    StopRun& operator=(const StopRun&) = delete;

    // A child to end, the lock held; one that another stop is ending is
    // joined instead.
    void takeLocked(const Pipe& child) {
        Book& book = Book::of();
        if (const auto by = book.endingBy(child); by && by != id_) {
            joined_.push_back(child);
            return;
        }
        if (isRecorder(*child)) {
            markLocked(child->args().back());
            addRecorderLocked(child);
            return;
        }
        if (book.endingBy(child) == id_) return;
        book.closing[child.get()] = Closing{child, id_};
        others_.push_back(child);
        // A publisher a hand-over waits for counts as ended: the hand-over
        // and what it started end with it.
        for (auto& [target, output] : book.outputs)
            if (output.handingOver() && output.handOver()->publisher == child) markLocked(target);
    }
    // A recorder that has ended already and was the earlier one, or the new
    // one, of a hand-over whose start has not answered yet: the hand-over
    // ends with this stop (or has ended with another), which answers it as
    // stopped.
    bool takeHandedOverLocked(const Pipe& recorder) {
        if (!isRecorder(*recorder)) return false;
        const std::string& target = recorder->args().back();
        const auto& handOver = Book::of().outputs[target].handOver();
        if (!handOver || (recorder != handOver->earlier && recorder != handOver->recorder)) return false;
        markLocked(target);
        return true;
    }
    // A child with this id that another stop is ending: joined.
    bool joinLocked(const std::string& idText) {
        for (const auto& [key, entry] : Book::of().closing)
            if (entry.by && entry.by != id_ && std::to_string(entry.child->pid()) == idText) {
                joined_.push_back(entry.child);
                return true;
            }
        return false;
    }
    void joinAllLocked() {
        for (const auto& [key, entry] : Book::of().closing)
            if (entry.by && entry.by != id_) joined_.push_back(entry.child);
    }
    bool ends(const Pipe& child) const {
        return std::find(recorders_.begin(), recorders_.end(), child) != recorders_.end() ||
               std::find(others_.begin(), others_.end(), child) != others_.end();
    }
    const std::vector<Pipe>& others() const { return others_; }
    std::optional<std::string>& refused() { return refused_; }

    // Its recorders end first, their graces side by side: once this returns
    // none of them runs, nor looks as if it did to whoever tests its life.
    void endRecorders() {
        // An earlier recorder that a hand-over under way was to close: the
        // new session's packets must not reach it, so its connection ends,
        // as the hand-over would end it, and it closes at that end of stream.
        for (const auto& recorder : endConnections_) {
            try {
                recorder->endConnections();
            } catch (...) {
                // It closes at its next packet, or is killed after its grace.
            }
        }
        VUMDAK_SYNC_POINT("dvr.stop.asked");
        for (std::size_t i = 0; i < recorders_.size(); ++i) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(graceEnds_[i] - Clock::now());
            recorders_[i]->waitFor(std::max(left, std::chrono::milliseconds(0)));
        }
        Book& book = Book::of();
        {
            Book::Lock lock(book.mutex);
            for (const auto& recorder : recorders_) {
                if (recorder->poll()) continue;
                sayLocked(lock, logger_,
                          "DVR: warning: PID " + std::to_string(recorder->pid()) + " did not close its segment " +
                              openSegmentOf(*recorder) + " within its grace: killed, that segment has no index");
                killLocked(recorder, trees_, refused_);
            }
        }
        for (const auto& recorder : recorders_) recorder->wait();
        {
            Book::Lock lock(book.mutex);
            for (const auto& recorder : recorders_) book.leaveLocked(recorder);
        }
        book.changed.notify_all();
    }
    // Kills child once every recorder that is asked to close and that reads
    // what child publishes has ended, or run out its grace: one that a stop
    // asked is killed by that stop at its grace's end; one that a hand-over
    // asked is given a grace from now. The last check and the kill are one
    // locked step, so that no reader asked after the check loses its packets.
    void killWhenReadersClosed(const Pipe& child) {
        Book& book = Book::of();
        auto readersOpenLocked = [&](Clock::time_point& until) {
            bool open = false;
            for (auto& [key, entry] : book.closing) {
                if (!isRecorder(*entry.child) || !runs(entry.child)) continue;
                const auto recorded = recordedOutput(*entry.child);
                if (!recorded || !writesTo(*child, recorded->source)) continue;
                if (entry.by) {
                    if (!entry.graceEnd) continue;  // the stop that takes it gives it its grace
                    open = true;
                    continue;
                }
                if (!entry.graceEnd) entry.graceEnd = Clock::now() + recorderGrace;
                if (Clock::now() < *entry.graceEnd) {
                    open = true;
                    until = std::min(until, *entry.graceEnd);
                }
            }
            return open;
        };
        // Until none is open, or the bound of a stop has passed (there is
        // no stop that lasts that long).
        const auto bound = Clock::now() + stopWait;
        auto awaitLocked = [&](Book::Lock& lock) {
            for (;;) {
                Clock::time_point until = bound;
                if (!readersOpenLocked(until) || Clock::now() >= bound) return;
                book.changed.wait_until(lock.native(), until);
            }
        };
        auto openNow = [&] {
            Book::Lock lock(book.mutex);
            Clock::time_point until = Clock::time_point::max();
            return readersOpenLocked(until);
        };
        for (bool open = openNow();;) {
            if (open) {
                VUMDAK_SYNC_POINT("dvr.stop.awaitsReaders");
                Book::Lock lock(book.mutex);
                awaitLocked(lock);
            }
            VUMDAK_SYNC_POINT("dvr.stop.kill");
            Book::Lock lock(book.mutex);
            // A reader asked since the wait is waited for in its turn.
            Clock::time_point until = Clock::time_point::max();
            open = readersOpenLocked(until);
            if (!open || Clock::now() >= bound) {
                killLocked(child, trees_, refused_);
                return;
            }
        }
    }
    // The stop is over: the children it ended leave the book, the starts that
    // wait for it go on, and it waits until the children it joined have
    // ended.
    void finish() {
        Book& book = Book::of();
        Book::Lock lock(book.mutex);
        for (const auto& child : others_) book.leaveLocked(child);
        for (const auto& target : marked_) {
            Output& output = book.outputs[target];
            output.stopDone(id_);
            removeEmptySegmentsLocked(output, target);
        }
        book.changed.notify_all();
        book.changed.wait_until(lock.native(), Clock::now() + stopWait, [&] {
            return std::none_of(joined_.begin(), joined_.end(),
                                [&](const Pipe& child) { return book.closing.contains(child.get()); });
        });
    }

private:
    // Marked before anything of it is signalled; a hand-over it meets is
    // over, and the recorder that hand-over started ends with this stop.
    void markLocked(const std::string& target) {
        Output& output = Book::of().outputs[target];
        if (output.stoppedBy(id_)) return;
        const Pipe started = output.stopBy(id_);
        marked_.push_back(target);
        if (runs(started)) addRecorderLocked(started);
    }
    void addRecorderLocked(const Pipe& recorder) {
        Book& book = Book::of();
        if (std::find(recorders_.begin(), recorders_.end(), recorder) != recorders_.end()) return;
        if (const auto by = book.endingBy(recorder); by && by != id_) {
            joined_.push_back(recorder);
            return;
        }
        const auto& handOver = book.outputs[recorder->args().back()].handOver();
        if (handOver && handOver->earlier == recorder) endConnections_.push_back(recorder);
        Closing& entry = book.askLocked(recorder);
        entry.by = id_;
        if (!entry.graceEnd) entry.graceEnd = Clock::now() + recorderGrace;
        graceEnds_.push_back(*entry.graceEnd);
        recorders_.push_back(recorder);
    }

    Logger& logger_;
    bool trees_;  // a child is killed with its descendants
    unsigned long id_;
    std::vector<Pipe> recorders_;
    std::vector<Clock::time_point> graceEnds_;
    std::vector<Pipe> endConnections_;
    std::vector<Pipe> others_;
    std::vector<Pipe> joined_;
    std::vector<std::string> marked_;
    std::optional<std::string> refused_;
};

}  // namespace

StopAnswer stopNamed(const std::vector<NamedChildren>& named, const std::string& takingSaid, Logger& logger) {
    StopRun stop(logger, true);
    StopAnswer answer;
    auto noteRefusal = [&] {
        if (!answer.refused) answer.refused = platform::currentError();
    };
    {
        Book& book = Book::of();
        Book::Lock lock(book.mutex);
        for (const auto& [id, children, again] : named) {
            sayLocked(lock, logger, takingSaid + id);
            if (again) continue;
            bool found = false;
            for (const auto& child : children) {
                // Listed through the handle, which holds the child uncollected
                // meanwhile: a child whose status is collected is gone, and
                // fails like a process that no longer exists; it stays
                // registered, unless a hand-over under way ended it.
                try {
                    (void)child->descendants();
                } catch (...) {
                    if (stop.takeHandedOverLocked(child)) {
                        found = true;
                        sharedState::state().pipes.remove(child);
                    } else {
                        noteRefusal();
                    }
                    continue;
                }
                found = true;
                stop.takeLocked(child);
                sharedState::state().pipes.remove(child);
            }
            // Another stop is ending it: this one waits for the same end.
            if (!found) found = stop.joinLocked(id);
            if (found) answer.stopped.push_back(id);
        }
    }
    try {
        stop.endRecorders();
        for (const auto& child : stop.others()) stop.killWhenReadersClosed(child);
        for (const auto& child : stop.others()) child->wait();
    } catch (...) {
        noteRefusal();
    }
    stop.finish();
    if (!answer.refused) answer.refused = stop.refused();
    return answer;
}

void stopAll(const std::vector<Pipe>& children, const std::function<void(const Pipe&)>& visit, Logger& logger) {
    StopRun stop(logger, false);
    {
        Book& book = Book::of();
        Book::Lock lock(book.mutex);
        for (const auto& child : children) stop.takeLocked(child);
        // What other stops are ending has ended too when this one answers.
        stop.joinAllLocked();
    }
    std::exception_ptr failed;
    try {
        stop.endRecorders();
        for (const auto& child : children) {
            if (stop.ends(child) && !isRecorder(*child)) stop.killWhenReadersClosed(child);
            visit(child);
        }
        for (const auto& child : stop.others()) child->wait();
    } catch (...) {
        failed = std::current_exception();
    }
    stop.finish();
    if (failed) std::rethrow_exception(failed);
}

}  // namespace pelk::vum::dak::dvr
