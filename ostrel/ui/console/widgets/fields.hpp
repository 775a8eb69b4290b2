// The rows of the console's forms: headings, labels, check boxes, option
// rows, number spinners, one-line text editors with path completion, choice
// boxes, text lines and dividers.
//
// Each kind of row has its own header (base_field.hpp holds what they
// share); this one brings them all.
#pragma once

#include "ostrel/ui/console/widgets/base_field.hpp"
#include "ostrel/ui/console/widgets/checked_input.hpp"
#include "ostrel/ui/console/widgets/combo_input.hpp"
#include "ostrel/ui/console/widgets/select_input.hpp"
#include "ostrel/ui/console/widgets/spin_input.hpp"
#include "ostrel/ui/console/widgets/text_fields.hpp"
#include "ostrel/ui/console/widgets/text_input.hpp"
