#pragma once
#include "quorvel/rt/run_task.hpp"

using quorvel::rt::run_task;
