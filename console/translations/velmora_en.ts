<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name>CommandSetWindow</name>
    <message>
        <source>velmora commands</source>
        <translation>velmora commands</translation>
    </message>
    <message>
        <source>Command set, a step a line</source>
        <translation>Command set, a step a line</translation>
    </message>
    <message>
        <source>send: MCU+
wait timeout=2000: ^OK
send every=50 times=20: STATUS?</source>
        <translation>send: MCU+
wait timeout=2000: ^OK
send every=50 times=20: STATUS?</translation>
    </message>
    <message>
        <source>&amp;File</source>
        <translation>&amp;File</translation>
    </message>
    <message>
        <source>&amp;Open...</source>
        <translation>&amp;Open...</translation>
    </message>
    <message>
        <source>&amp;Save</source>
        <translation>&amp;Save</translation>
    </message>
    <message>
        <source>Save &amp;as...</source>
        <translation>Save &amp;as...</translation>
    </message>
    <message>
        <source>&amp;Run</source>
        <translation>&amp;Run</translation>
    </message>
    <message>
        <source>&amp;Run the set</source>
        <translation>&amp;Run the set</translation>
    </message>
    <message>
        <source>Send this &amp;line</source>
        <translation>Send this &amp;line</translation>
    </message>
    <message>
        <source>&amp;Stop</source>
        <translation>&amp;Stop</translation>
    </message>
    <message>
        <source>Run</source>
        <translation>Run</translation>
    </message>
    <message>
        <source>Run status</source>
        <translation>Run status</translation>
    </message>
    <message>
        <source>Ready</source>
        <translation>Ready</translation>
    </message>
    <message>
        <source>Not run: %1</source>
        <translation>Not run: %1</translation>
    </message>
    <message>
        <source>Nothing to run</source>
        <translation>Nothing to run</translation>
    </message>
    <message>
        <source>Running</source>
        <translation>Running</translation>
    </message>
    <message>
        <source>%1 of %2 steps: %3, sent %4 times · %5 s</source>
        <translation>%1 of %2 steps: %3, sent %4 times · %5 s</translation>
    </message>
    <message>
        <source>Done: %1 steps</source>
        <translation>Done: %1 steps</translation>
    </message>
    <message>
        <source>Stopped: %1</source>
        <translation>Stopped: %1</translation>
    </message>
    <message>
        <source>Failed: %1</source>
        <translation>Failed: %1</translation>
    </message>
    <message>
        <source>Open a command set</source>
        <translation>Open a command set</translation>
    </message>
    <message>
        <source>Command sets (*.txt);;All files (*)</source>
        <translation>Command sets (*.txt);;All files (*)</translation>
    </message>
    <message>
        <source>Cannot open %1: %2</source>
        <translation>Cannot open %1: %2</translation>
    </message>
    <message>
        <source>Cannot save %1: %2</source>
        <translation>Cannot save %1: %2</translation>
    </message>
    <message>
        <source>Save the command set</source>
        <translation>Save the command set</translation>
    </message>
</context>
<context>
    <name>CvelmoraDlg</name>
    <message>
        <source>Device IP address</source>
        <translation>Device IP address</translation>
    </message>
    <message>
        <source>Command to send</source>
        <translation>Command to send</translation>
    </message>
    <message>
        <source>Received commands</source>
        <translation>Received commands</translation>
    </message>
    <message>
        <source>Hex translation input</source>
        <translation>Hex translation input</translation>
    </message>
    <message>
        <source>Hex translation output</source>
        <translation>Hex translation output</translation>
    </message>
</context>
<context>
    <name>Part</name>
    <message>
        <source>velmora</source>
        <translation>velmora</translation>
    </message>
    <message>
        <source>Device IP:</source>
        <translation>Device IP:</translation>
    </message>
    <message>
        <source>connect</source>
        <translation>connect</translation>
    </message>
    <message>
        <source>Send</source>
        <translation>Send</translation>
    </message>
    <message>
        <source>Clear</source>
        <translation>Clear</translation>
    </message>
    <message>
        <source>16进制翻译</source>
        <translation>Hex translation</translation>
    </message>
    <message>
        <source>Hex2Ascii</source>
        <translation>Hex2Ascii</translation>
    </message>
    <message>
        <source>Ascii2Hex</source>
        <translation>Ascii2Hex</translation>
    </message>
    <message>
        <source>关于 velmora</source>
        <translation>About velmora</translation>
    </message>
    <message>
        <source>velmora，1.0 版</source>
        <translation>velmora, version 1.0</translation>
    </message>
    <message>
        <source>帧协议设备测试控制台</source>
        <translation>Frame protocol device test console</translation>
    </message>
    <message>
        <source>确定</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>接收指令:<byte value="xd"/>
</source>
        <translation>Received commands:<byte value="xd"/>
</translation>
    </message>
    <message>
        <source>连接成功</source>
        <translation>Connected</translation>
    </message>
    <message>
        <source>连接失败</source>
        <translation>Connection failed</translation>
    </message>
    <message>
        <source>连接已断开</source>
        <translation>Disconnected</translation>
    </message>
    <message>
        <source>发送指令失败，请检查是否连接</source>
        <translation>Sending the command failed; check the connection</translation>
    </message>
    <message>
        <source>指令过长，未发送：UTF-8 编码后为 %1 字节，一条指令最多 %2 字节。</source>
        <translation>Command too long, not sent: %1 bytes in UTF-8, and one command holds at most %2 bytes.</translation>
    </message>
    <message>
        <source>关闭(&amp;C)</source>
        <translation>&amp;Close</translation>
    </message>
    <message>
        <source>通信记录(&amp;T)...</source>
        <translation>&amp;Traffic...</translation>
    </message>
    <message>
        <source>关于 velmora(&amp;A)...</source>
        <translation>&amp;About velmora...</translation>
    </message>
    <message>
        <source>Windows 套接字初始化失败。</source>
        <translation>Windows sockets could not be initialised.</translation>
    </message>
    <message>
        <source>命令集(&amp;K)...</source>
        <translation>&amp;Commands...</translation>
    </message>
    <message>
        <source>指令格式(&amp;F)</source>
        <translation>Command &amp;format</translation>
    </message>
    <message>
        <source>文本(&amp;T)</source>
        <translation>&amp;Text</translation>
    </message>
    <message>
        <source>16进制字节(&amp;H)</source>
        <translation>&amp;Hex bytes</translation>
    </message>
    <message>
        <source>原始字节，无帧头(&amp;R)</source>
        <translation>&amp;Raw bytes, no header</translation>
    </message>
    <message>
        <source>16进制字节对（例如 4D 43 55 2B），作为一帧的数据发送</source>
        <translation>Hex byte pairs (such as 4D 43 55 2B), sent as a frame&apos;s payload</translation>
    </message>
    <message>
        <source>16进制字节对，原样发送，不加帧头</source>
        <translation>Hex byte pairs, sent as they are, without a header</translation>
    </message>
    <message>
        <source>指令不是16进制字节对（例如 4D 43 55 2B），未发送。</source>
        <translation>The command is not hex byte pairs (such as 4D 43 55 2B); nothing was sent.</translation>
    </message>
</context>
<context>
    <name>TrafficModel</name>
    <message>
        <source>Time</source>
        <translation>Time</translation>
    </message>
    <message>
        <source>Direction</source>
        <translation>Direction</translation>
    </message>
    <message>
        <source>Length</source>
        <translation>Length</translation>
    </message>
    <message>
        <source>Checksum</source>
        <translation>Checksum</translation>
    </message>
    <message>
        <source>Reply (ms)</source>
        <translation>Reply (ms)</translation>
    </message>
    <message>
        <source>Text</source>
        <translation>Text</translation>
    </message>
    <message>
        <source>sent</source>
        <translation>sent</translation>
    </message>
    <message>
        <source>received</source>
        <translation>received</translation>
    </message>
    <message>
        <source>dropped</source>
        <translation>dropped</translation>
    </message>
    <message>
        <source>event</source>
        <translation>event</translation>
    </message>
    <message>
        <source>bad: frame says 0x%1, payload sums to 0x%2</source>
        <translation>bad: frame says 0x%1, payload sums to 0x%2</translation>
    </message>
    <message>
        <source>good</source>
        <translation>good</translation>
    </message>
    <message>
        <source>no failure</source>
        <translation>no failure</translation>
    </message>
    <message>
        <source>not an IPv4 address</source>
        <translation>not an IPv4 address</translation>
    </message>
    <message>
        <source>name not resolved</source>
        <translation>name not resolved</translation>
    </message>
    <message>
        <source>connection refused</source>
        <translation>connection refused</translation>
    </message>
    <message>
        <source>timed out after %1 ms</source>
        <translation>timed out after %1 ms</translation>
    </message>
    <message>
        <source>timed out</source>
        <translation>timed out</translation>
    </message>
    <message>
        <source>network unreachable</source>
        <translation>network unreachable</translation>
    </message>
    <message>
        <source>host unreachable</source>
        <translation>host unreachable</translation>
    </message>
    <message>
        <source>connection reset by the device</source>
        <translation>connection reset by the device</translation>
    </message>
    <message>
        <source>connection closed by the device</source>
        <translation>connection closed by the device</translation>
    </message>
    <message>
        <source>cancelled</source>
        <translation>cancelled</translation>
    </message>
    <message>
        <source>not connected</source>
        <translation>not connected</translation>
    </message>
    <message>
        <source>system error</source>
        <translation>system error</translation>
    </message>
    <message>
        <source> (errno %1)</source>
        <translation> (errno %1)</translation>
    </message>
    <message>
        <source>; %1 of %2 bytes sent</source>
        <translation>; %1 of %2 bytes sent</translation>
    </message>
    <message>
        <source>: %1</source>
        <translation>: %1</translation>
    </message>
    <message>
        <source>connecting to %1</source>
        <translation>connecting to %1</translation>
    </message>
    <message>
        <source>connected to %1</source>
        <translation>connected to %1</translation>
    </message>
    <message>
        <source>cannot connect to %1</source>
        <translation>cannot connect to %1</translation>
    </message>
    <message>
        <source>sending failed: %1</source>
        <translation>sending failed: %1</translation>
    </message>
    <message>
        <source>dropped frame of %1 bytes: bad checksum: frame says 0x%2, payload sums to 0x%3</source>
        <translation>dropped frame of %1 bytes: bad checksum: frame says 0x%2, payload sums to 0x%3</translation>
    </message>
    <message>
        <source>discarded %1 bytes: %2</source>
        <translation>discarded %1 bytes: %2</translation>
    </message>
    <message>
        <source>raw bytes not all sent: %1 of %2</source>
        <translation>raw bytes not all sent: %1 of %2</translation>
    </message>
    <message>
        <source>raw bytes sent: %1</source>
        <translation>raw bytes sent: %1</translation>
    </message>
    <message>
        <source>urgent data from the device (read and dropped)</source>
        <translation>urgent data from the device (read and dropped)</translation>
    </message>
    <message>
        <source>connection ended: %1</source>
        <translation>connection ended: %1</translation>
    </message>
    <message>
        <source>connection stopped</source>
        <translation>connection stopped</translation>
    </message>
    <message>
        <source>no frame magic where a frame must start</source>
        <translation>no frame magic where a frame must start</translation>
    </message>
    <message>
        <source>length field out of range</source>
        <translation>length field out of range</translation>
    </message>
    <message>
        <source>bad checksum, and a frame magic inside the length it claims</source>
        <translation>bad checksum, and a frame magic inside the length it claims</translation>
    </message>
    <message>
        <source>the connection ended inside a frame</source>
        <translation>the connection ended inside a frame</translation>
    </message>
</context>
<context>
    <name>TrafficWindow</name>
    <message>
        <source>velmora traffic</source>
        <translation>velmora traffic</translation>
    </message>
    <message>
        <source>&amp;Filter:</source>
        <translation>&amp;Filter:</translation>
    </message>
    <message>
        <source>text the rows contain</source>
        <translation>text the rows contain</translation>
    </message>
    <message>
        <source>Filter text</source>
        <translation>Filter text</translation>
    </message>
    <message>
        <source>Direction shown</source>
        <translation>Direction shown</translation>
    </message>
    <message>
        <source>All</source>
        <translation>All</translation>
    </message>
    <message>
        <source>Sent</source>
        <translation>Sent</translation>
    </message>
    <message>
        <source>Received</source>
        <translation>Received</translation>
    </message>
    <message>
        <source>Problems only</source>
        <translation>Problems only</translation>
    </message>
    <message>
        <source>&amp;Pace the console log (10 frames/s)</source>
        <translation>&amp;Pace the console log (10 frames/s)</translation>
    </message>
    <message>
        <source>Pace the console log</source>
        <translation>Pace the console log</translation>
    </message>
    <message>
        <source>Traffic</source>
        <translation>Traffic</translation>
    </message>
    <message>
        <source>Selected frame in hex</source>
        <translation>Selected frame in hex</translation>
    </message>
    <message>
        <source>Counters</source>
        <translation>Counters</translation>
    </message>
    <message>
        <source>Older events let go</source>
        <translation>Older events let go</translation>
    </message>
    <message>
        <source>&amp;File</source>
        <translation>&amp;File</translation>
    </message>
    <message>
        <source>Save as &amp;transcript...</source>
        <translation>Save as &amp;transcript...</translation>
    </message>
    <message>
        <source>Save as &amp;capture (pcap)...</source>
        <translation>Save as &amp;capture (pcap)...</translation>
    </message>
    <message>
        <source>Ctrl+Shift+S</source>
        <translation>Ctrl+Shift+S</translation>
    </message>
    <message>
        <source>&amp;Close</source>
        <translation>&amp;Close</translation>
    </message>
    <message>
        <source>&amp;Edit</source>
        <translation>&amp;Edit</translation>
    </message>
    <message>
        <source>&amp;Copy rows</source>
        <translation>&amp;Copy rows</translation>
    </message>
    <message>
        <source>&amp;Find...</source>
        <translation>&amp;Find...</translation>
    </message>
    <message>
        <source>C&amp;lear</source>
        <translation>C&amp;lear</translation>
    </message>
    <message>
        <source>Sent %1 frames (%2 bytes) · received %3 frames (%4 bytes) · dropped %5 frames · discarded %6 bytes</source>
        <translation>Sent %1 frames (%2 bytes) · received %3 frames (%4 bytes) · dropped %5 frames · discarded %6 bytes</translation>
    </message>
    <message>
        <source> · reply median %1 ms, worst %2 ms</source>
        <translation> · reply median %1 ms, worst %2 ms</translation>
    </message>
    <message>
        <source>%1 older events let go (the newest %2 are kept)</source>
        <translation>%1 older events let go (the newest %2 are kept)</translation>
    </message>
    <message>
        <source>Save as transcript</source>
        <translation>Save as transcript</translation>
    </message>
    <message>
        <source>Transcripts (*.txt)</source>
        <translation>Transcripts (*.txt)</translation>
    </message>
    <message>
        <source>Cannot save %1: %2</source>
        <translation>Cannot save %1: %2</translation>
    </message>
    <message>
        <source>Save as capture</source>
        <translation>Save as capture</translation>
    </message>
    <message>
        <source>Packet captures (*.pcap)</source>
        <translation>Packet captures (*.pcap)</translation>
    </message>
</context>
<context>
    <name>velmora</name>
    <message>
        <source>Test console for devices that speak the velmora frame protocol.</source>
        <translation>Test console for devices that speak the velmora frame protocol.</translation>
    </message>
    <message>
        <source>Show this help and exit.</source>
        <translation>Show this help and exit.</translation>
    </message>
    <message>
        <source>Show the version and exit.</source>
        <translation>Show the version and exit.</translation>
    </message>
    <message>
        <source>Show ADDRESS in the Device IP field at start (nothing is connected).</source>
        <translation>Show ADDRESS in the Device IP field at start (nothing is connected).</translation>
    </message>
    <message>
        <source>Open the traffic window at start.</source>
        <translation>Open the traffic window at start.</translation>
    </message>
    <message>
        <source>Language of the windows: zh_CN or en (default: the system&apos;s).</source>
        <translation>Language of the windows: zh_CN or en (default: the system&apos;s).</translation>
    </message>
    <message>
        <source>Try &apos;%1 --help&apos; for more information.</source>
        <translation>Try &apos;%1 --help&apos; for more information.</translation>
    </message>
    <message>
        <source>unexpected argument &apos;%1&apos;</source>
        <translation>unexpected argument &apos;%1&apos;</translation>
    </message>
    <message>
        <source>--lang takes zh_CN or en, not &apos;%1&apos;</source>
        <translation>--lang takes zh_CN or en, not &apos;%1&apos;</translation>
    </message>
</context>
</TS>
