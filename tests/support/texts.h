// The library's failure texts as a caller reads them from PassThruGetLastError,
// one per failure, written out here on their own: a test compares what the
// library says with these, never with the library's own catalogue.
// PassThruGetLastError writes at most 80 bytes: a text longer than 79 bytes
// comes out cut after its last whole UTF-8 character that fits, then NUL. Such
// texts are written here as they come out, the rest of the text after them.
#ifndef TALVO_TEST_TEXTS_H
#define TALVO_TEST_TEXTS_H

constexpr char T_SEND[] = "Кадр CAN не ушёл в интерфейс.";
constexpr char T_RECV[] = "Интерфейс CAN закрыл чтение.";
constexpr char T_TIMEOUT[] = "Блок не ответил за отведённое время.";
constexpr char T_NO_FC_DEST[] = "Для длинного ответа нет адреса кадра управ";  // then "ления потоком."
constexpr char T_NO_CAN_IF[] = "Ядро Linux не показывает интерфейс CAN.";
constexpr char T_NO_IF[] = "Интерфейс CAN в ядре не найден.";
constexpr char T_IN_USE[] = "Устройство J2534 уже открыто.";
constexpr char T_NULL_DEVICE[] = "Пустой указатель устройства.";
constexpr char T_NOT_OPEN[] = "Устройство J2534 не открыто.";
constexpr char T_NULL_VERSION[] = "Пустой буфер версии.";
constexpr char T_NULL_CHANNEL[] = "Пустой указатель канала.";
constexpr char T_PROTOCOL[] = "Эта библиотека открывает CAN и ISO 15765.";
constexpr char T_BAUDRATE[] = "Скорость CAN берётся из набора 125000, 250000, 500000, 1";  // then "000000."
constexpr char T_NO_SLOT[] = "Свободный канал J2534 закончился.";
constexpr char T_SOCKET[] = "Сокет CAN не открылся.";
constexpr char T_BIND[] = "Сокет CAN не привязался к интерфейсу.";
constexpr char T_CHANNEL[] = "Канал J2534 не открыт.";
constexpr char T_ISOTP_LONG[] = "Пакет ISO-TP длиннее 4095 байт.";
constexpr char T_NO_FC[] = "Блок не прислал кадр управления потоком.";
constexpr char T_NULL_WRITE[] = "Пустой буфер записи.";
constexpr char T_MSG_PROTOCOL[] = "Протокол сообщения не совпал с каналом.";
constexpr char T_MSG_NO_ID[] = "В сообщении J2534 нет идентификатора CAN.";
constexpr char T_CAN_LONG[] = "Кадр CAN длиннее 8 байт.";
constexpr char T_NULL_READ[] = "Пустой буфер чтения.";
constexpr char T_EMPTY[] = "Буфер CAN пуст.";
constexpr char T_NULL_FILTER[] = "Пустой фильтр J2534.";
constexpr char T_FILTER_NO_ID[] = "В фильтре нет идентификатора CAN.";
constexpr char T_FC_NO_ADDR[] = "В фильтре потока нет адреса ответа.";
constexpr char T_FILTER_LIMIT[] = "Фильтров CAN больше, чем принимает библиотек";  // then "а."
constexpr char T_FILTER_TYPE[] = "Фильтр этого вида библиотека не ставит.";
constexpr char T_FILTER_ID[] = "Такого фильтра нет.";
constexpr char T_NULL_CONFIG[] = "Пустой список параметров.";
constexpr char T_PARAMETER[] = "Этот параметр J2534 интерфейс CAN не принимает.";
constexpr char T_RATE_VALUE[] = "Скорость CAN в этом наборе не названа.";
constexpr char T_VBATT[] = "Напряжение на разъёме этот интерфейс CAN не ";  // then "сообщает."
constexpr char T_IOCTL_ID[] = "Эта команда IOCTL в библиотеке не исполняется";  // then "."
constexpr char T_OVERFLOW[] = "Блок отказал: сообщение не помещается в его";  // then " буфер."
constexpr char T_ID_LONG[] = "Идентификатор CAN длиннее 29 бит.";
constexpr char T_ISOTP_EMPTY[] = "В сообщении ISO 15765 нет данных.";
constexpr char T_INTR[] = "Ожидание кадра CAN прервал сигнал.";
constexpr char T_OFF_BUS[] = "Адаптер CAN отключился от шины.";
constexpr char T_CONFIG_VALUE[] = "Значение параметра J2534 вне допустимого ряд";  // then "а."

#endif
