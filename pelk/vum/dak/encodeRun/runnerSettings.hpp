// The settings steps that the runners for outputs with audio and video share.
#pragma once

namespace pelk::vum::dak::encodeRun {}  // namespace pelk::vum::dak::encodeRun
