/* Debian's luaconf.h patch expects this header from Debian's own build. */
#ifndef LUA51_DEB_MULTIARCH_H
#define LUA51_DEB_MULTIARCH_H
#define DEB_HOST_MULTIARCH "x86_64-linux-gnu"
#endif
