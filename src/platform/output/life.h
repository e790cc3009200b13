// An output's whole life, the same on every system: look, plan, act, learn from what an act found,
// plan again, until the output stands in place or is refused.
#pragma once

#include "platform/output/acts.h"
#include "platform/pieces.h"
#include "platform/platform.h"

#include <cstdint>
#include <span>

namespace platform::output {

// Puts `bytes` at the scene's output name as the plan orders, `input` being the identity of the
// file they were made from as it was read, telling `progress` how far writing has come; true once
// they stand there whole. False leaves the old output whole, but where a rewrite in place tore it:
// then the copy of the new bytes has taken its place, or stands beside it.
bool carry_out(Scene& scene, const FileIdentity& input, std::span<const std::uint8_t> bytes, const Progress& progress);

} // namespace platform::output
