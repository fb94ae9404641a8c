// The GPU decoder of a channel's input: the CUVID decoder that fits the codec
// of its video stream, shared by every GPU runner.
#pragma once

namespace pelk::vum::dak::childStart {}  // namespace pelk::vum::dak::childStart
