// The system-wide samplers: their thread functions and command handlers.
#pragma once

#include "agent/samplers/buz.h"
#include "agent/samplers/dpurr.h"
#include "agent/samplers/ecapp.h"
#include "agent/samplers/hpmc.h"
#include "agent/samplers/partmetrics.h"
