// Inside the Task Scheduler emulation: definition objects over the task model.
#pragma once

#include "platform/taskschd/task_model.h"

namespace glint::platform {
// A definition object that owns `definition` (reference count 1).
ITaskDefinition* NewDefinitionObject(tasks::Definition definition);
// The model behind a definition object of this emulation, or null for a foreign object.
const tasks::Definition* DefinitionOf(ITaskDefinition* object);
}  // namespace glint::platform
