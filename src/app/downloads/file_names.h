// Names of files saved into the download folder.
#pragma once

#include <climits>
#include <cstddef>
#include <string>
#include <string_view>

namespace orsel {

// The longest file name the system takes, in bytes.
inline constexpr std::size_t kMaxFileNameBytes = NAME_MAX;

// True for a name that can only mean one entry directly inside a folder: not empty, not made of
// dots and spaces alone, and holding no '/', '\\', ':' or NUL byte.
bool is_plain_file_name(std::string_view name);

// A name from a page with every character replaced by "_" that could hide what the name is or
// where it ends in a listing: control characters (U+0000-U+001F, U+007F-U+009F) and the
// direction controls (U+200E, U+200F, U+202A-U+202E, U+2066-U+2069), which can make
// "x\u202Egnp.exe" show as "xexe.png".
std::string replace_control_characters(std::string_view name);

// The one rule for the name of a file saved into the download folder, whoever gave it (a page,
// an answer's header, a link): control characters replaced as above, '/', '\\' and ':' replaced
// by '_', spaces at either end dropped, and a name over kMaxFileNameBytes shortened by whole UTF-8
// characters, keeping its extension. The result may still be no plain file name (empty, or dots
// alone).
std::string mend_file_name(std::string_view given);

// mend_file_name's name, or "download" when nothing usable is left of `given`.
std::string download_file_name(std::string_view given);

// The text after the last '/' of an address's path, without query or fragment and with its
// percent escapes as they are: "download" for "http://host/download?file=x.pdf", "" for a path
// that ends in '/'.
std::string last_path_segment(std::string_view url);

// The name after `name` by the free-name rule below, one step: report.pdf -> report-1.pdf,
// report-1.pdf -> report-2.pdf. Never longer than kMaxFileNameBytes: the part before the number
// is shortened by whole UTF-8 characters to make room for it (and, when that is not enough, the
// extension's end).
std::string next_file_name(std::string_view name);

// `path` itself when no entry of that name exists (links followed; an entry whose metadata cannot
// be read counts as absent), else the first free name found by adding "-<n>" before the extension
// or raising an "-<n>" already there: report.pdf -> report-1.pdf -> report-2.pdf. A name without
// an extension (README, .profile) gets the number at its end: README-1, .profile-1. Only looks;
// reserves nothing.
std::string unique_file_path(std::string path);

}  // namespace orsel
