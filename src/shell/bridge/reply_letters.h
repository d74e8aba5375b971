// The first character of every answer the host gives a page's call, which tells the page script
// (bridge.js, which spells the same letters) what follows it.
#pragma once

namespace shell::reply_letter {

inline constexpr char kFulfil = '1';  // + the JSON value that fulfils the call
inline constexpr char kReject = '0';  // + the JSON value that rejects it
// A long text answer held for the page: + the id the page asks for its pieces by.
inline constexpr char kLongText = '2';
// Long bytes held for the page: + the JSON [id, byte count, bytes per piece].
inline constexpr char kLongBytes = '3';
// A piece of held bytes that could not be read: + the JSON value that rejects the call.
inline constexpr char kUnreadPiece = '!';
// A piece of a held text: more follow, or this one is the last.
inline constexpr char kMorePiece = '+';
inline constexpr char kLastPiece = '.';

}  // namespace shell::reply_letter
