/*
 * Builds the local types of the two call headers and the chat message, each made on the first Get
 * and the same object afterwards.
 */
#include "codec/records.h"

using codec::Field;
using codec::LocalType;
using codec::MakeRecord;

const LocalType& codec::TypeOf<codec::Request>::Get() {
  // The quoted names are the wire names: renaming a member leaves the protocol unchanged as long
  // as its string stays.
  static const LocalType t = MakeRecord<Request>(
      "Request", {Field("ServiceMethod", &Request::ServiceMethod),
                  Field("Seq", &Request::Seq)});
  return t;
}

const LocalType& codec::TypeOf<codec::Response>::Get() {
  static const LocalType t = MakeRecord<Response>(
      "Response",
      {Field("ServiceMethod", &Response::ServiceMethod),
       Field("Seq", &Response::Seq), Field("Error", &Response::Error)});
  return t;
}

const LocalType& codec::TypeOf<codec::Message>::Get() {
  static const LocalType t =
      MakeRecord<Message>("Message", {Field("UserID", &Message::UserID),
                                      Field("Content", &Message::Content),
                                      Field("Timestamp", &Message::Timestamp)});
  return t;
}
