// Local files the task verbs read: attachments.
#pragma once

#include <string>

#include "common/pkg/errs/errs.h"
#include "common/pkg/fd/fd.h"

namespace tavrik {

// Opens path for reading; the error is "open <path>: <reason>".
errs::Result<fd::Fd> openForReading(const std::string& path);

}  // namespace tavrik
