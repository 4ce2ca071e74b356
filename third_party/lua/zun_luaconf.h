/* Interpreter settings of the server: Lua 5.1 with 4-byte float numbers and the
 * 5.0 behaviours its scripts rely on. Force-included (-include) into the
 * interpreter library and into every file that includes lua.h, because
 * luaconf.h defines its settings without guards. */
#ifndef ZUN_LUACONF_H
#define ZUN_LUACONF_H

/* Read luaconf.h once with the blocks that only the core and loslib see. */
#define LUA_CORE
#define loslib_c
#include "luaconf.h"
#undef LUA_CORE
#undef loslib_c

#include <limits.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#undef LUA_NUMBER_DOUBLE
#undef LUA_NUMBER
#define LUA_NUMBER float
#undef LUAI_UACNUMBER
#define LUAI_UACNUMBER double /* varargs promote float */
#undef LUA_NUMBER_SCAN
#define LUA_NUMBER_SCAN "%f"
#undef LUA_NUMBER_FMT
#define LUA_NUMBER_FMT "%.5g"
#undef lua_number2str
#define lua_number2str(s, n) sprintf((s), LUA_NUMBER_FMT, (double)(n))
#undef LUAI_MAXNUMBER2STR
#define LUAI_MAXNUMBER2STR 32
#undef lua_str2number
#define lua_str2number(s, p) ((lua_Number)strtod((s), (p)))
/* NaN and out-of-range numbers saturate instead of being undefined: table
 * keys such as 1e30 reach these from scripts and from packed client data. */
static inline int zun_number2int(double d)
{
    if (d != d) return 0;
    if (d <= (double)INT_MIN) return INT_MIN;
    if (d >= (double)INT_MAX + 1.0) return INT_MAX;
    return (int)d;
}
/* Integers of the library (lua_tointeger, luaL_checkint and the rest) stay
 * in the 32-bit range, as on the 32-bit servers the scripts were written
 * for: a position such as 2^31 saturates instead of wrapping to -2^31 when
 * a library function stores it in an int. */
static inline LUA_INTEGER zun_number2integer(double d)
{
    return (LUA_INTEGER)zun_number2int(d);
}
#undef lua_number2int
#define lua_number2int(i, d) ((i) = zun_number2int(d))
#undef lua_number2integer
#define lua_number2integer(i, d) ((i) = zun_number2integer(d))
#undef luai_nummod
#define luai_nummod(a, b) ((a) - floorf((a) / (b)) * (b))
#undef luai_numpow
#define luai_numpow(a, b) ((lua_Number)pow((double)(a), (double)(b)))

/* The most a `load' reader may hand over for one chunk. */
#define LUAI_MAXLOADSIZE ((size_t)64 << 20)

/* Lua 5.0 compatibility. */
#undef LUA_COMPAT_GETN
#define LUA_COMPAT_GETN
#undef LUA_COMPAT_LOADLIB
#define LUA_COMPAT_LOADLIB
#undef LUA_COMPAT_LSTR
#define LUA_COMPAT_LSTR 2
#undef LUA_QL
#define LUA_QL(x) "`" x "'"
#undef LUAI_MAXCSTACK
#define LUAI_MAXCSTACK 2048

/* Called with the message on the stack top when a finaliser raised; the
 * interpreter drops the error afterwards instead of raising it. */
struct lua_State;
extern void (*luai_gcerror_hook)(struct lua_State *L);

#endif
