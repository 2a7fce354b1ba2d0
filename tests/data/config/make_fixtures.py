#!/usr/bin/env python3
"""Writes the configuration fixtures of tests/service as Windows-1251 bytes.

Run from any folder: python3 tests/data/config/make_fixtures.py
"""
import os

HERE = os.path.dirname(os.path.abspath(__file__))

# Exactly what the writer produces for these tables (LF line ends).
ROUNDTRIP_CFG = """\
;kol,2
KP,5,1,Подстанция №1,192.168.0.10
;PORT,5,1,Подстанция №1,192.168.0.10,0
PER,1
TIM,0
POPR,3
OPC_UA_use,1
OPC_UA_writable,1
OPC_UA_by_pwd,1
OPC_UA_Control_podkl,0
OPC_UA_Port,4840
OPC_UA_password,Пароль№1
OPC_UA_username,оператор
OPC_UA_Timeout_of_control,30
Timeoutm230,10
TS,1001,5,,"Выключатель Q1, положение",8272,5,101,5,2101,2,0
TS,1001,5,,"Авария",8272,5,102,0,0,0,0
TIT,1001,5,,"Ток фазы A",8280,5,201,0.1,32767,0.1,32767,0.1,32767,-1.5,1E20
TIT,1001,5,,"Напряжение",8280,5,202,-1.5,1E20,-1.5,1E20,-1.5,1E20,0,32767
KP,7,1,КП-2 Северная,/dev/ttyS1
;PORT,7,1,КП-2 Северная,/dev/ttyS1,0
PER,0
TIM,1
POPR,-2
OPC_UA_use,1
OPC_UA_writable,1
OPC_UA_by_pwd,1
OPC_UA_Control_podkl,0
OPC_UA_Port,4840
OPC_UA_password,Пароль№1
OPC_UA_username,оператор
OPC_UA_Timeout_of_control,30
Timeoutm230,10
TS,1002,7,,"Дверь, шкаф А",8272,99,1,7,3001,3,0
TIT,1002,7,,"",8280,7,300,0,0,0,0,0,0,0,0
"""

# Link parameters of the two stations in the grouped order.
ROUNDTRIP_KP = [
    "2",
    # station 1: ComPort .. sz_ASDUAddress (ConfirmationTimeout twice)
    "/dev/ttyS0", "9600", "E", "IEC101_1", "1000", "3", "500", "5", "2000", "2000", "3000",
    "1", "2", "1",
    # station 2
    "192.168.0.20", "19200", "N", "Связь КП-2", "1500", "4", "700", "7", "2500", "2500", "3500",
    "2", "3", "2",
    # bit_QU
    "0", "33",
    # sz_PrichinaPeredachi, opros_na_ustr
    "1", "10", "2", "25",
    # RTU_TCP, PortTCP, virtual port
    "0", "0", "1", "1", "2404", "0",
    # Interval_opros_100, _counters_101, _address_102
    "15", "60", "0", "0", "0", "5",
]

# Reader-only sample of the grammar (CR LF line ends).
GRAMMAR_CFG = """\
; comment line
   ; indented comment

VER,3
SST,1001,Старое имя
SS,1
CHAN,1
PBTPU,2
TSRU,1001,5
Timeoutm230,999
unknown,1,2
OPC_UA_use,2
OPC_UA_writable,1
OPC_UA_Port,
OPC_UA_Timeout_of_control,abc
OPC_UA_username,  оператор  
KP,10,1,  Станция А  ,10.0.0.1
PER,1
TIM,1
POPR,x
ts,1001,10,,"lower case",8272,10,1
TS,1001,10,,"Имя, с запятой",8272,10,11,10,511,1,0
TS,1001,10,,"нет адресов",8272
TS,1001,10,,noquotes,8272,,12
TS,1001,10,,"other ASDU",8272,99,13
TI,1001,10,,"ti like tit",8280,10,21,1,2,3,4,5,6,7,8
TIT,1001,10,,"eight fields",8280,10,22
TIT,1001,10,,"ten fields",8280,10,23,-5,5
TIT,1001,10,,"reals",8280,10,24,2.5,3
 ;dll_plugun101
KP,11,1,Second,
POPR,4
OPC_UA_password,секрет
;dll_plugun101
KP,12,1,Never,1.1.1.1
OPC_UA_use,1
"""


def write(name, text, line_end="\n"):
    data = text.replace("\n", line_end).encode("cp1251")
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


write("roundtrip_lf.cfg", ROUNDTRIP_CFG)
write("roundtrip_crlf.cfg", ROUNDTRIP_CFG, "\r\n")
write("roundtrip_kp.cfg", "\n".join(ROUNDTRIP_KP) + "\n")
write("roundtrip_kp_crlf.cfg", "\n".join(ROUNDTRIP_KP) + "\n", "\r\n")
write("grammar.cfg", GRAMMAR_CFG, "\r\n")
