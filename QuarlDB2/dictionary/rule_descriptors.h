// The rule descriptors that fields hang on themselves: a field's default
// value, a field's validation list and the record-level validation list.
#pragma once

#include "dictionary/default_value_descriptors.h"
#include "dictionary/validation_descriptors.h"
