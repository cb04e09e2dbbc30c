// The object manager's class registry: the disposal of every class at exit.
#pragma once

void DisposeOMClasses();
