// The GUI drive's round trip through the worker alone: a command written into the drive
// directory, taken and parsed by the worker, received on the window's side, acknowledged, and the
// acknowledgement file read back. With the worker's real 50 ms pause the round trip is bound by
// the polling (one pass to take the command, one more to write the reply); with no pause it shows
// the worker's own file work. The parser on its own is measured too.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include "sl_client_gpu/native_window/drive/protocol.hpp"
#include "support/drive_driver.hpp"

namespace drive_bench {
namespace {

namespace drive = sl_client_gpu::native_window::drive;
namespace json = sl_platform::json;

bool present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void BM_DriveRoundTrip(benchmark::State& state) {
  drive_test::DriveRun run(std::chrono::milliseconds(state.range(0)));
  if (!drive_test::wait_for_document(run.file(drive::SESSION_FILE))) {
    state.SkipWithError("no session document");
    return;
  }
  std::uint64_t id = 0;
  for (auto _ : state) {
    if (id == drive::MAX_REQUESTS) {
      state.SkipWithError("a drive run carries at most 512 commands");
      break;
    }
    ++id;
    const auto start = std::chrono::steady_clock::now();
    run.put_command(run.command(id, "snapshot"));
    auto command = run.next_command();
    if (!command) {
      state.SkipWithError("no command");
      break;
    }
    json::Value ack = json::Value::object();
    ack.insert("id", id);
    ack.insert("status", "dispatched");
    (void)run.replies().try_send(drive::DriveReply{drive::DriveReply::Ack{id, std::move(ack)}});
    const std::string name = run.file(drive::numbered_name("ack-", id, ".json"));
    while (!present(name)) std::this_thread::sleep_for(std::chrono::microseconds(50));
    // The driver may not write the next command before the previous one is gone.
    while (present(run.file(drive::CONSUMING_FILE))) std::this_thread::sleep_for(std::chrono::microseconds(50));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
BENCHMARK(BM_DriveRoundTrip)->Arg(50)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DriveRoundTrip)->Arg(0)->Iterations(500)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_ParseDriveCommand(benchmark::State& state) {
  const std::string session = "00112233445566778899aabbccddeeff";
  const std::string doc = R"({"schema":"tessary.gui-drive.command/2","session":")" + session +
                          R"(","id":7,"verb":"camera","args":{"yaw_steps":-3,"pitch_steps":2,"zoom_steps":1}})";
  for (auto _ : state) benchmark::DoNotOptimize(drive::parse_drive_command(doc, session, 7));
}
BENCHMARK(BM_ParseDriveCommand);

}  // namespace
}  // namespace drive_bench
