// Evaluates script expressions in an interpreter and gives their results as
// text, so a table of cases can hold expression and expected results side by side.
#pragma once

#include <string>

#include "core/util.h"

// Runs "return <expression>" protected: the results joined by ", " (numbers
// with "%.9g", strings as they are, other values by type name, nil as "nil"),
// or "error: " and the message.
std::string script_eval(lua_State* L, const std::string& expression);
