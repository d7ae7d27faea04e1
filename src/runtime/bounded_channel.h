#pragma once

// Every kind of channel is in channel.h; this header stays for its includers.
#include "runtime/channel.h"
