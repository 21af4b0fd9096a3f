/* Freestanding stand-in: assertions are compiled out of the image. */
#pragma once
#define assert(x) ((void)0)
