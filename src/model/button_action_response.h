// The answer to the app's button actions (reconnect, factory reset): which operation was done,
// how it went and what the user interface is to show next.
#pragma once

#include <string>

#include "quonkit/json_writer.h"

namespace vexo::model {

struct ButtonActionResponse : quonkit::JsonRecord {
  std::string Operation;
  std::string OperationStatus;
  std::string Next;
  std::string ErrorCode;
  std::string ErrorText;

  // Every key is always written: op, op_status, next, error_code, error_text.
  void WriteJson(quonkit::JsonWriter& w) const override;
};

}  // namespace vexo::model
