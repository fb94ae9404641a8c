#include "pelk/vum/dak/encodeRun/runnerSettings.hpp"

namespace pelk::vum::dak::encodeRun {}  // namespace pelk::vum::dak::encodeRun
