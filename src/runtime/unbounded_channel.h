#pragma once

#include "runtime/channel.h"
