// Asynchronous TCP sockets: a new socket object, which uses the engine's
// asynchronous-socket object jar.
#pragma once

// Null when it cannot be made.
void* NewQvAsyncSocket();
