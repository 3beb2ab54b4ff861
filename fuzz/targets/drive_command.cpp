// The GUI drive's command documents: a command whose id is the expected one and whose arguments
// lie in their ranges, or nothing; never a command from a document over the size bound.
#include "sl_client_gpu/native_window/drive/protocol.hpp"
#include "support.hpp"

namespace drive = sl_client_gpu::native_window::drive;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto document = fuzz::bytes(data, size);
  for (const std::uint64_t expected : {std::uint64_t{1}, std::uint64_t{7}, drive::MAX_REQUESTS}) {
    auto command = drive::parse_drive_command(document, "0123456789abcdef0123456789abcdef", expected);
    if (!command) continue;
    FUZZ_CHECK(size <= drive::MAX_COMMAND_BYTES);
    FUZZ_CHECK(command->id == expected);
    if (const auto* hold = std::get_if<drive::Hold>(&command->verb)) FUZZ_CHECK(hold->ms >= 1 && hold->ms <= 3000);
    if (const auto* camera = std::get_if<drive::Camera>(&command->verb)) {
      for (const std::int32_t steps : {camera->yaw_steps, camera->pitch_steps, camera->zoom_steps})
        FUZZ_CHECK(steps >= -12 && steps <= 12);
    }
    if (const auto* edit = std::get_if<drive::ReportEdit>(&command->verb))
      FUZZ_CHECK(edit->text.size() <= drive::MAX_EDIT_TEXT_BYTES);
    if (const auto* save = std::get_if<drive::HighlightSave>(&command->verb)) FUZZ_CHECK(save->slot >= 1 && save->slot <= 8);
    if (const auto* load = std::get_if<drive::HighlightLoad>(&command->verb)) FUZZ_CHECK(load->slot >= 1 && load->slot <= 8);
    if (const auto* reopen = std::get_if<drive::ReportReopen>(&command->verb)) FUZZ_CHECK(reopen->index <= 127);
  }
  return 0;
}
