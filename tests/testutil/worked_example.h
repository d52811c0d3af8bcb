#pragma once
// The worked example of the call stream, as hex text for Unhex: what a
// client writes for its first Join (user alice) and then its first
// SendMessage ("hi" from alice, Seq 1, zero time) on a new connection, with
// the client's own types taking ids 64 (Request), 65 (Message) and 66 (Time).
// The encoder's byte-form comment walks through the same bytes.

#include <string_view>

namespace chatrpc::testutil {

// 77 bytes: the Request description, the header with Seq 0 left out, the
// user ID.
inline constexpr std::string_view kFirstJoinHex =
    "2e 7f 03 01 01 07 52 65 71 75 65 73 74 01 ff 80 00 01 02"
    " 01 0d 53 65 72 76 69 63 65 4d 65 74 68 6f 64 01 0c 00"
    " 01 03 53 65 71 01 06 00 00 00"
    " 14 ff 80 01 0f 43 68 61 74 53 65 72 76 65 72 2e 4a 6f 69 6e 00"
    " 08 0c 00 05 61 6c 69 63 65";

// The first SendMessage in its three parts: the header with Seq 1, the
// Message and Time descriptions ahead of the first Message, the Message.
inline constexpr std::string_view kFirstSendHeaderHex =
    "1d ff 80 01 16 43 68 61 74 53 65 72 76 65 72 2e 53 65 6e 64"
    " 4d 65 73 73 61 67 65 01 01 00";
inline constexpr std::string_view kFirstSendDescriptionsHex =
    "3b ff 81 03 01 01 07 4d 65 73 73 61 67 65 01 ff 82 00 01 03"
    " 01 06 55 73 65 72 49 44 01 0c 00"
    " 01 07 43 6f 6e 74 65 6e 74 01 0c 00"
    " 01 09 54 69 6d 65 73 74 61 6d 70 01 ff 84 00 00 00"
    " 10 ff 83 05 01 01 04 54 69 6d 65 01 ff 84 00 00 00";
// Later sends of the same Message carry these bytes alone.
inline constexpr std::string_view kFirstSendMessageHex =
    "0e ff 82 01 05 61 6c 69 63 65 01 02 68 69 00";

}  // namespace chatrpc::testutil
