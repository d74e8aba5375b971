// Window state file: encode, decode and the write/read round trip for tables of several sizes,
// and the decode of a file whose entry count is far beyond its data. Prints figures only.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "shell/plugins/window_state.h"

namespace ws = shell::window_state;
using Clock = std::chrono::steady_clock;

namespace {

template <class F>
double micros_per_run(int runs, F&& f) {
  const auto start = Clock::now();
  for (int i = 0; i < runs; ++i) f();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / runs;
}

ws::StateTable table_of(int entries) {
  ws::StateTable table;
  for (int i = 0; i < entries; ++i) {
    table["window-" + std::to_string(i)] = {1200.0 + i, 780, i, -i, 0, 0, false, true, true, false};
  }
  return table;
}

}  // namespace

int main() {
  std::string pattern = (std::filesystem::temp_directory_path() / "orsel-bench-XXXXXX").string();
  const std::filesystem::path folder = mkdtemp(pattern.data());

  std::printf("%10s %10s %12s %12s %14s %14s\n", "entries", "bytes", "encode us", "decode us",
              "write us", "load us");
  for (int entries : {1, 100, 10000}) {
    const ws::StateTable table = table_of(entries);
    const int runs = entries >= 10000 ? 20 : 2000;
    const auto bytes = ws::encode_state(table);
    const double encode = micros_per_run(runs, [&] { (void)ws::encode_state(table); });
    const double decode = micros_per_run(runs, [&] { (void)ws::decode_state(bytes); });
    const double write = micros_per_run(runs, [&] { (void)ws::write_state_file(folder, table); });
    const double load = micros_per_run(runs, [&] { (void)ws::load_state_file(folder); });
    std::printf("%10d %10zu %12.2f %12.2f %14.2f %14.2f\n", entries, bytes.size(), encode, decode,
                write, load);
  }

  // One real entry behind a count of 2^62: refused after one entry, with a bounded reservation.
  auto lying = ws::encode_state(table_of(1));
  for (int i = 0; i < 8; ++i) lying[i] = static_cast<uint8_t>((uint64_t{1} << 62) >> (8 * i));
  const double refused = micros_per_run(200, [&] { (void)ws::decode_state(lying); });
  std::printf("decode of a file claiming 2^62 entries: %.2f us, refused: %s\n", refused,
              ws::decode_state(lying).ok() ? "no" : "yes");

  std::filesystem::remove_all(folder);
  return 0;
}
