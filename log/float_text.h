// The two decimal forms of a 64-bit floating-point field value.
#pragma once

#include <string>

namespace qel::log {

// Shortest form that reads back to the same value, always with a fraction part ("1.0"), in
// exponent form ("1e16", "1.5e-5") when the magnitude is at least 1e16 or below 1e-4 and not
// zero; "NaN", "inf", "-inf". The console text and JSON number form.
std::string float_text(double v);

// Shortest form that reads back to the same value, never in exponent form and without a zero
// fraction ("1", "0.25", 1e21 as a 1 and 21 zeros); "NaN", "inf", "-inf". The capture form.
std::string float_plain_text(double v);

}  // namespace qel::log
