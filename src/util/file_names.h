// Names of files saved into the download folder.
#pragma once

#include <string>
#include <string_view>

namespace orsel {

// True for a name that can only mean one entry directly inside a folder: not empty, not made of
// dots and spaces alone, and holding no '/', '\\', ':' or NUL byte.
bool is_plain_file_name(std::string_view name);

// `path` itself when no entry of that name exists (links followed; an entry whose metadata cannot
// be read counts as absent), else the first free name found by adding "-<n>" before the extension
// or raising an "-<n>" already there: report.pdf -> report-1.pdf -> report-2.pdf. A name without
// an extension (README, .profile) gets the number at its end: README-1, .profile-1. Only looks;
// reserves nothing.
std::string unique_file_path(std::string path);

}  // namespace orsel
