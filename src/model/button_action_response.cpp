/*
 * Streams the record's five texts into the caller's writer as one object, with no branch that
 * skips an empty field.
 */
#include "model/button_action_response.h"

namespace vexo::model {

void ButtonActionResponse::WriteJson(quonkit::JsonWriter& w) const {
  w.BeginObject();
  w.Key("op");
  w.String(Operation);
  w.Key("op_status");
  w.String(OperationStatus);
  w.Key("next");
  w.String(Next);
  w.Key("error_code");
  w.String(ErrorCode);
  w.Key("error_text");
  w.String(ErrorText);
  w.EndObject();
}

}  // namespace vexo::model
