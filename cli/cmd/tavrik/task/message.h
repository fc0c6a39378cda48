// Levelled messages of a run's script, with key=value data the message may
// name in placeholders such as {{.volts}}.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "cli/cmd/tavrik/task/record.h"
#include "common/pkg/errs/errs.h"
#include "common/pkg/taskstate/taskstate.h"

namespace tavrik {

// The message with its placeholders filled from data. Placeholders are
// actions between "{{" and "}}" (a "-" next to the braces trims the white
// space beside the action): {{.key}}, {{index . "any-key"}}, {{.}} (the
// whole map), a quoted text, and {{/* comments */}}. A field the data does
// not hold is an error, as is anything else between the braces.
errs::Result<std::string> renderMessage(const std::string& message,
                                        const std::map<std::string, std::string>& data);

// The message record of the node run (none: of the run): the rendered
// message, or the message as given together with the rendering's error.
std::pair<taskEvent, errs::Error> logEvent(const taskstate::Node* node, const std::string& level,
                                           const std::string& message, const std::string& code,
                                           const std::map<std::string, std::string>& data);

}  // namespace tavrik
