/*
 * Reads the arguments of the three download commands from JSON: each takes the "params" member of
 * the argument object as a fixed-shape record. Any failure, whether in finding the member or in
 * reading a field, becomes an error naming the command and the key.
 */
#include "app/downloads/params.h"

#include <array>

#include "app/config/record_reader.h"
#include "orsel/names.h"

namespace orsel {

namespace {

// read_record passes each field's position as i, so the order here decides which member receives
// which value: 0 is url, 1 is filename.
constexpr std::array<std::string_view, 2> kDownloadFields = {"url", "filename"};
constexpr record::Shape kDownloadShape{"DownloadFileParams", kDownloadFields};

constexpr std::array<std::string_view, 2> kBinaryFields = {"filename", "binary"};
constexpr record::Shape kBinaryShape{"BinaryDownloadParams", kBinaryFields};

constexpr std::string_view kKey = "params";

// Reads the member "params" of the argument object into a record by `read_fields`, and words any
// failure as the reply text of the command `name`.
template <class Record, class ReadFields>
shell::Result<Record> read_args(std::string_view args_json, std::string_view name,
                                ReadFields read_fields) {
  const auto refuse = [&](const std::string& reason) {
    return shell::Error{"invalid args `" + std::string(kKey) + "` for command `" +
                        std::string(name) + "`: " + reason};
  };
  record::Reader r(args_json, record::Mode::Value);
  const auto at = record::find_member(r, kKey);
  // A parse failure met while looking for the member is reported before the missing-key case.
  if (r.failed()) return refuse(r.error_text());
  if (!at) {
    return refuse("command " + std::string(name) + " missing required key " + std::string(kKey));
  }
  // Moves the reader to the member's value, so read_fields starts at the record rather than at the
  // outer object.
  r.seek(*at);
  Record out;
  if (!read_fields(r, out)) return refuse(r.error_text());
  return out;
}

bool read_download_fields(record::Reader& r, DownloadFileParams& out) {
  return record::read_record(r, kDownloadShape, [&](std::size_t i) {
    return record::read_text(r, i == 0 ? out.url : out.filename);
  });
}
}  // namespace

shell::Result<DownloadFileParams> read_download_file_args(std::string_view args_json) {
  return read_args<DownloadFileParams>(args_json, names::download_file_command,
                                       read_download_fields);
}

shell::Result<DownloadFileParams> read_download_by_web_view_args(std::string_view args_json) {
  return read_args<DownloadFileParams>(args_json, names::download_by_web_view_command,
                                       read_download_fields);
}

shell::Result<BinaryDownloadParams> read_download_file_by_binary_args(std::string_view args_json) {
  return read_args<BinaryDownloadParams>(
      args_json, names::download_file_by_binary_command,
      [](record::Reader& r, BinaryDownloadParams& out) {
        return record::read_record(r, kBinaryShape, [&](std::size_t i) {
          // Position 0 is read as text into filename, and the other position as bytes into binary,
          // with its field name passed along.
          return i == 0 ? record::read_text(r, out.filename)
                        : record::read_bytes(r, kBinaryFields[1], out.binary);
        });
      });
}

}  // namespace orsel
