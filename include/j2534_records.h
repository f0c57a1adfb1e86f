/*
 * talvo-j2534: the records and constants of the J2534-1 (API 04.04) interface, without its
 * entry points. j2534.h includes this and declares the functions; a program that provides
 * functions of the same names (a bridge DLL) or calls them through pointers includes this
 * alone.
 */
#ifndef TALVO_J2534_RECORDS_H
#define TALVO_J2534_RECORDS_H

#include <stdint.h>

typedef uint32_t j2534_ulong;   /* J2534 "unsigned long" */
typedef int32_t j2534_status;   /* value of every PassThru call */

/* Protocols */
#define CAN 5u
#define ISO15765 6u

/* TxFlags / connect Flags */
#define ISO15765_FRAME_PAD 0x00000040u
#define ISO15765_ADDR_TYPE 0x00000080u
#define CAN_29BIT_ID 0x00000100u

/* Filter types */
#define PASS_FILTER 1u
#define BLOCK_FILTER 2u
#define FLOW_CONTROL_FILTER 3u

/* IOCTL IDs */
#define GET_CONFIG 0x01u
#define SET_CONFIG 0x02u
#define READ_VBATT 0x03u
#define FIVE_BAUD_INIT 0x04u
#define FAST_INIT 0x05u
#define CLEAR_TX_BUFFER 0x07u
#define CLEAR_RX_BUFFER 0x08u
#define CLEAR_PERIODIC_MSGS 0x09u
#define CLEAR_MSG_FILTERS 0x0Au
#define CLEAR_FUNCT_MSG_LOOKUP_TABLE 0x0Bu
#define ADD_TO_FUNCT_MSG_LOOKUP_TABLE 0x0Cu
#define DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE 0x0Du
#define READ_PROG_VOLTAGE 0x0Eu

/* Configuration parameters */
#define DATA_RATE 0x01u
#define LOOPBACK 0x03u
#define ISO15765_BS 0x1Eu
#define ISO15765_STMIN 0x1Fu
#define BS_TX 0x22u
#define STMIN_TX 0x23u
#define ISO15765_WFT_MAX 0x25u

/* RxStatus */
#define TX_MSG_TYPE 0x00000001u

/* Status codes */
#define STATUS_NOERROR 0
#define ERR_NOT_SUPPORTED 1
#define ERR_INVALID_CHANNEL_ID 2
#define ERR_INVALID_PROTOCOL_ID 3
#define ERR_NULL_PARAMETER 4
#define ERR_INVALID_IOCTL_VALUE 5
#define ERR_INVALID_FLAGS 6
#define ERR_FAILED 7
#define ERR_DEVICE_NOT_CONNECTED 8
#define ERR_TIMEOUT 9
#define ERR_INVALID_MSG 10
#define ERR_INVALID_TIME_INTERVAL 11
#define ERR_EXCEEDED_LIMIT 12
#define ERR_INVALID_MSG_ID 13
#define ERR_DEVICE_IN_USE 14
#define ERR_INVALID_IOCTL_ID 15
#define ERR_BUFFER_EMPTY 16
#define ERR_BUFFER_FULL 17
#define ERR_BUFFER_OVERFLOW 18
#define ERR_PIN_INVALID 19
#define ERR_CHANNEL_IN_USE 20
#define ERR_MSG_PROTOCOL_ID 21
#define ERR_INVALID_FILTER_ID 22
#define ERR_NO_FLOW_CONTROL 23
#define ERR_NOT_UNIQUE 24
#define ERR_INVALID_BAUDRATE 25
#define ERR_INVALID_DEVICE_ID 26

#define PASSTHRU_MSG_DATA_SIZE 4128

/* One message. Data[0..3] carry the CAN identifier, most significant byte first. */
typedef struct {
    j2534_ulong ProtocolID;
    j2534_ulong RxStatus;
    j2534_ulong TxFlags;
    j2534_ulong Timestamp;      /* milliseconds, monotonic clock */
    j2534_ulong DataSize;       /* 4 identifier bytes + payload */
    j2534_ulong ExtraDataIndex;
    unsigned char Data[PASSTHRU_MSG_DATA_SIZE];
} PASSTHRU_MSG;

typedef struct {
    j2534_ulong Parameter;
    j2534_ulong Value;
} SCONFIG;

typedef struct {
    j2534_ulong NumOfParams;
    SCONFIG *ConfigPtr;
} SCONFIG_LIST;

#endif
