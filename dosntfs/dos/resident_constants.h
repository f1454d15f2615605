/* Values every copy of the driver and the long-name companion agree on;
   shared by the C++ and the assembly sources. */
#ifndef KARVODOS_DOS_RESIDENT_CONSTANTS_H
#define KARVODOS_DOS_RESIDENT_CONSTANTS_H

#define KARVODOS_UNLOAD_GUARD 0x4B55
#define KARVODOS_HANDSHAKE_REQUEST 0x4C4E
#define KARVODOS_HANDSHAKE_ANSWER 0x4E4C

/* Bytes of the stack the USB host driver's callback runs on. */
#define KARVODOS_USB_STACK_BYTES 512

#endif
