// Named points in the code at which a test can hold a thread, act while it
// waits there, and let it go on: a race between two callers is then tested
// where it is, not by timing. A point costs one atomic load while no test has
// armed any; a build without VUMDAK_SYNC_POINTS (a Release build) compiles
// the points to nothing, and compiledIn() tells a test so.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace pelk::vum::dak::platform::syncPoints {

#ifdef VUMDAK_SYNC_POINTS
// The thread passes the point name: it waits there while a test holds it,
// and runs what a test has hung on it.
void reached(std::string_view name);
#define VUMDAK_SYNC_POINT(name) ::pelk::vum::dak::platform::syncPoints::reached(name)
#else
#define VUMDAK_SYNC_POINT(name) ((void)0)
#endif

// Whether the points of this build are compiled in.
bool compiledIn();

// The test's side. From arm() on, every point counts its passes (hold and
// onReach arm too).
void arm();
// Every thread that reaches name from now on waits there
// until release(name).
void hold(const std::string& name);
// Waits until a thread waits at name (true), or limit has passed (false).
bool awaitHeld(const std::string& name, std::chrono::milliseconds limit);
// Lets every thread waiting at name go on; the point holds no longer.
void release(const std::string& name);
// callback runs in every thread that reaches name, before any hold there.
void onReach(const std::string& name, std::function<void()> callback);
// How many times name has been reached since the last clear().
int passes(const std::string& name);
// Forgets every hold (releasing its threads), callback and count.
void clear();

}  // namespace pelk::vum::dak::platform::syncPoints
