<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>CommandSetWindow</name>
    <message>
        <source>velmora commands</source>
        <translation>velmora 命令集</translation>
    </message>
    <message>
        <source>Command set, a step a line</source>
        <translation>命令集，每行一步</translation>
    </message>
    <message>
        <source>send: MCU+
wait timeout=2000: ^OK
send every=50 times=20: STATUS?</source>
        <translation>示例：
send: MCU+
wait timeout=2000: ^OK
send every=50 times=20: STATUS?</translation>
    </message>
    <message>
        <source>&amp;File</source>
        <translation>文件(&amp;F)</translation>
    </message>
    <message>
        <source>&amp;Open...</source>
        <translation>打开(&amp;O)...</translation>
    </message>
    <message>
        <source>&amp;Save</source>
        <translation>保存(&amp;S)</translation>
    </message>
    <message>
        <source>Save &amp;as...</source>
        <translation>另存为(&amp;A)...</translation>
    </message>
    <message>
        <source>&amp;Run</source>
        <translation>运行(&amp;R)</translation>
    </message>
    <message>
        <source>&amp;Run the set</source>
        <translation>运行命令集(&amp;R)</translation>
    </message>
    <message>
        <source>Send this &amp;line</source>
        <translation>发送本行(&amp;L)</translation>
    </message>
    <message>
        <source>&amp;Stop</source>
        <translation>停止(&amp;S)</translation>
    </message>
    <message>
        <source>Run</source>
        <translation>运行</translation>
    </message>
    <message>
        <source>Run status</source>
        <translation>运行状态</translation>
    </message>
    <message>
        <source>Ready</source>
        <translation>就绪</translation>
    </message>
    <message>
        <source>Not run: %1</source>
        <translation>未运行：%1</translation>
    </message>
    <message>
        <source>Nothing to run</source>
        <translation>没有可运行的步骤</translation>
    </message>
    <message>
        <source>Running</source>
        <translation>正在运行</translation>
    </message>
    <message>
        <source>%1 of %2 steps: %3, sent %4 times · %5 s</source>
        <translation>第 %1 步，共 %2 步：%3，已发送 %4 次 · %5 秒</translation>
    </message>
    <message>
        <source>Done: %1 steps</source>
        <translation>完成：%1 步</translation>
    </message>
    <message>
        <source>Stopped: %1</source>
        <translation>已停止：%1</translation>
    </message>
    <message>
        <source>Failed: %1</source>
        <translation>失败：%1</translation>
    </message>
    <message>
        <source>Open a command set</source>
        <translation>打开命令集</translation>
    </message>
    <message>
        <source>Command sets (*.txt);;All files (*)</source>
        <translation>命令集 (*.txt);;所有文件 (*)</translation>
    </message>
    <message>
        <source>Cannot open %1: %2</source>
        <translation>无法打开 %1：%2</translation>
    </message>
    <message>
        <source>Cannot save %1: %2</source>
        <translation>无法保存 %1：%2</translation>
    </message>
    <message>
        <source>Save the command set</source>
        <translation>保存命令集</translation>
    </message>
</context>
<context>
    <name>CvelmoraDlg</name>
    <message>
        <source>Device IP address</source>
        <translation>设备 IP 地址</translation>
    </message>
    <message>
        <source>Command to send</source>
        <translation>要发送的指令</translation>
    </message>
    <message>
        <source>Received commands</source>
        <translation>接收的指令</translation>
    </message>
    <message>
        <source>Hex translation input</source>
        <translation>16进制翻译输入</translation>
    </message>
    <message>
        <source>Hex translation output</source>
        <translation>16进制翻译输出</translation>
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
        <translation>设备 IP:</translation>
    </message>
    <message>
        <source>connect</source>
        <translation>连接</translation>
    </message>
    <message>
        <source>Send</source>
        <translation>发送</translation>
    </message>
    <message>
        <source>Clear</source>
        <translation>清除</translation>
    </message>
    <message>
        <source>16进制翻译</source>
        <translation>16进制翻译</translation>
    </message>
    <message>
        <source>Hex2Ascii</source>
        <translation>16进制转文本</translation>
    </message>
    <message>
        <source>Ascii2Hex</source>
        <translation>文本转16进制</translation>
    </message>
    <message>
        <source>关于 velmora</source>
        <translation>关于 velmora</translation>
    </message>
    <message>
        <source>velmora，1.0 版</source>
        <translation>velmora，1.0 版</translation>
    </message>
    <message>
        <source>帧协议设备测试控制台</source>
        <translation>帧协议设备测试控制台</translation>
    </message>
    <message>
        <source>确定</source>
        <translation>确定</translation>
    </message>
    <message>
        <source>接收指令:<byte value="xd"/>
</source>
        <translation>接收指令:<byte value="xd"/>
</translation>
    </message>
    <message>
        <source>连接成功</source>
        <translation>连接成功</translation>
    </message>
    <message>
        <source>连接失败</source>
        <translation>连接失败</translation>
    </message>
    <message>
        <source>连接已断开</source>
        <translation>连接已断开</translation>
    </message>
    <message>
        <source>发送指令失败，请检查是否连接</source>
        <translation>发送指令失败，请检查是否连接</translation>
    </message>
    <message>
        <source>指令过长，未发送：UTF-8 编码后为 %1 字节，一条指令最多 %2 字节。</source>
        <translation>指令过长，未发送：UTF-8 编码后为 %1 字节，一条指令最多 %2 字节。</translation>
    </message>
    <message>
        <source>关闭(&amp;C)</source>
        <translation>关闭(&amp;C)</translation>
    </message>
    <message>
        <source>通信记录(&amp;T)...</source>
        <translation>通信记录(&amp;T)...</translation>
    </message>
    <message>
        <source>关于 velmora(&amp;A)...</source>
        <translation>关于 velmora(&amp;A)...</translation>
    </message>
    <message>
        <source>Windows 套接字初始化失败。</source>
        <translation>Windows 套接字初始化失败。</translation>
    </message>
    <message>
        <source>命令集(&amp;K)...</source>
        <translation>命令集(&amp;K)...</translation>
    </message>
    <message>
        <source>指令格式(&amp;F)</source>
        <translation>指令格式(&amp;F)</translation>
    </message>
    <message>
        <source>文本(&amp;T)</source>
        <translation>文本(&amp;T)</translation>
    </message>
    <message>
        <source>16进制字节(&amp;H)</source>
        <translation>16进制字节(&amp;H)</translation>
    </message>
    <message>
        <source>原始字节，无帧头(&amp;R)</source>
        <translation>原始字节，无帧头(&amp;R)</translation>
    </message>
    <message>
        <source>16进制字节对（例如 4D 43 55 2B），作为一帧的数据发送</source>
        <translation>16进制字节对（例如 4D 43 55 2B），作为一帧的数据发送</translation>
    </message>
    <message>
        <source>16进制字节对，原样发送，不加帧头</source>
        <translation>16进制字节对，原样发送，不加帧头</translation>
    </message>
    <message>
        <source>指令不是16进制字节对（例如 4D 43 55 2B），未发送。</source>
        <translation>指令不是16进制字节对（例如 4D 43 55 2B），未发送。</translation>
    </message>
</context>
<context>
    <name>TrafficModel</name>
    <message>
        <source>Time</source>
        <translation>时间</translation>
    </message>
    <message>
        <source>Direction</source>
        <translation>方向</translation>
    </message>
    <message>
        <source>Length</source>
        <translation>长度</translation>
    </message>
    <message>
        <source>Checksum</source>
        <translation>校验和</translation>
    </message>
    <message>
        <source>Reply (ms)</source>
        <translation>应答 (毫秒)</translation>
    </message>
    <message>
        <source>Text</source>
        <translation>文本</translation>
    </message>
    <message>
        <source>sent</source>
        <translation>发送</translation>
    </message>
    <message>
        <source>received</source>
        <translation>接收</translation>
    </message>
    <message>
        <source>dropped</source>
        <translation>丢弃</translation>
    </message>
    <message>
        <source>event</source>
        <translation>事件</translation>
    </message>
    <message>
        <source>bad: frame says 0x%1, payload sums to 0x%2</source>
        <translation>错误：帧中为 0x%1，载荷之和为 0x%2</translation>
    </message>
    <message>
        <source>good</source>
        <translation>正确</translation>
    </message>
    <message>
        <source>no failure</source>
        <translation>没有失败</translation>
    </message>
    <message>
        <source>not an IPv4 address</source>
        <translation>不是 IPv4 地址</translation>
    </message>
    <message>
        <source>name not resolved</source>
        <translation>无法解析名称</translation>
    </message>
    <message>
        <source>connection refused</source>
        <translation>连接被拒绝</translation>
    </message>
    <message>
        <source>timed out after %1 ms</source>
        <translation>%1 毫秒后超时</translation>
    </message>
    <message>
        <source>timed out</source>
        <translation>超时</translation>
    </message>
    <message>
        <source>network unreachable</source>
        <translation>网络不可达</translation>
    </message>
    <message>
        <source>host unreachable</source>
        <translation>主机不可达</translation>
    </message>
    <message>
        <source>connection reset by the device</source>
        <translation>连接被设备重置</translation>
    </message>
    <message>
        <source>connection closed by the device</source>
        <translation>设备关闭了连接</translation>
    </message>
    <message>
        <source>cancelled</source>
        <translation>已取消</translation>
    </message>
    <message>
        <source>not connected</source>
        <translation>未连接</translation>
    </message>
    <message>
        <source>system error</source>
        <translation>系统错误</translation>
    </message>
    <message>
        <source> (errno %1)</source>
        <translation>（errno %1）</translation>
    </message>
    <message>
        <source>; %1 of %2 bytes sent</source>
        <translation>；已发送 %2 字节中的 %1 字节</translation>
    </message>
    <message>
        <source>: %1</source>
        <translation>：%1</translation>
    </message>
    <message>
        <source>connecting to %1</source>
        <translation>正在连接 %1</translation>
    </message>
    <message>
        <source>connected to %1</source>
        <translation>已连接 %1</translation>
    </message>
    <message>
        <source>cannot connect to %1</source>
        <translation>无法连接 %1</translation>
    </message>
    <message>
        <source>sending failed: %1</source>
        <translation>发送失败：%1</translation>
    </message>
    <message>
        <source>dropped frame of %1 bytes: bad checksum: frame says 0x%2, payload sums to 0x%3</source>
        <translation>丢弃 %1 字节的帧：校验和错误：帧中为 0x%2，载荷之和为 0x%3</translation>
    </message>
    <message>
        <source>discarded %1 bytes: %2</source>
        <translation>舍弃 %1 字节：%2</translation>
    </message>
    <message>
        <source>raw bytes not all sent: %1 of %2</source>
        <translation>原始字节未全部发出：%2 字节中的 %1 字节</translation>
    </message>
    <message>
        <source>raw bytes sent: %1</source>
        <translation>已发送原始字节：%1</translation>
    </message>
    <message>
        <source>urgent data from the device (read and dropped)</source>
        <translation>设备发来紧急数据（已读取并丢弃）</translation>
    </message>
    <message>
        <source>connection ended: %1</source>
        <translation>连接已结束：%1</translation>
    </message>
    <message>
        <source>connection stopped</source>
        <translation>连接已停止</translation>
    </message>
    <message>
        <source>no frame magic where a frame must start</source>
        <translation>帧应开始处没有帧标志</translation>
    </message>
    <message>
        <source>length field out of range</source>
        <translation>长度字段超出范围</translation>
    </message>
    <message>
        <source>bad checksum, and a frame magic inside the length it claims</source>
        <translation>校验和错误，且其声明的长度内有帧标志</translation>
    </message>
    <message>
        <source>the connection ended inside a frame</source>
        <translation>连接在帧的中间结束</translation>
    </message>
</context>
<context>
    <name>TrafficWindow</name>
    <message>
        <source>velmora traffic</source>
        <translation>velmora 通信记录</translation>
    </message>
    <message>
        <source>&amp;Filter:</source>
        <translation>筛选(&amp;F)：</translation>
    </message>
    <message>
        <source>text the rows contain</source>
        <translation>行中包含的文本</translation>
    </message>
    <message>
        <source>Filter text</source>
        <translation>筛选文本</translation>
    </message>
    <message>
        <source>Direction shown</source>
        <translation>显示的方向</translation>
    </message>
    <message>
        <source>All</source>
        <translation>全部</translation>
    </message>
    <message>
        <source>Sent</source>
        <translation>发送</translation>
    </message>
    <message>
        <source>Received</source>
        <translation>接收</translation>
    </message>
    <message>
        <source>Problems only</source>
        <translation>仅问题</translation>
    </message>
    <message>
        <source>&amp;Pace the console log (10 frames/s)</source>
        <translation>控制台日志限速（每秒 10 帧）(&amp;P)</translation>
    </message>
    <message>
        <source>Pace the console log</source>
        <translation>控制台日志限速</translation>
    </message>
    <message>
        <source>Traffic</source>
        <translation>通信记录</translation>
    </message>
    <message>
        <source>Selected frame in hex</source>
        <translation>所选帧的十六进制</translation>
    </message>
    <message>
        <source>Counters</source>
        <translation>计数</translation>
    </message>
    <message>
        <source>Older events let go</source>
        <translation>已舍弃的较早事件</translation>
    </message>
    <message>
        <source>&amp;File</source>
        <translation>文件(&amp;F)</translation>
    </message>
    <message>
        <source>Save as &amp;transcript...</source>
        <translation>另存为记录文本(&amp;T)...</translation>
    </message>
    <message>
        <source>Save as &amp;capture (pcap)...</source>
        <translation>另存为抓包文件 (pcap)(&amp;C)...</translation>
    </message>
    <message>
        <source>Ctrl+Shift+S</source>
        <translation>Ctrl+Shift+S</translation>
    </message>
    <message>
        <source>&amp;Close</source>
        <translation>关闭(&amp;C)</translation>
    </message>
    <message>
        <source>&amp;Edit</source>
        <translation>编辑(&amp;E)</translation>
    </message>
    <message>
        <source>&amp;Copy rows</source>
        <translation>复制行(&amp;C)</translation>
    </message>
    <message>
        <source>&amp;Find...</source>
        <translation>查找(&amp;F)...</translation>
    </message>
    <message>
        <source>C&amp;lear</source>
        <translation>清空(&amp;L)</translation>
    </message>
    <message>
        <source>Sent %1 frames (%2 bytes) · received %3 frames (%4 bytes) · dropped %5 frames · discarded %6 bytes</source>
        <translation>已发送 %1 帧（%2 字节）· 已接收 %3 帧（%4 字节）· 丢弃 %5 帧 · 舍弃 %6 字节</translation>
    </message>
    <message>
        <source> · reply median %1 ms, worst %2 ms</source>
        <translation> · 应答中位数 %1 毫秒，最慢 %2 毫秒</translation>
    </message>
    <message>
        <source>%1 older events let go (the newest %2 are kept)</source>
        <translation>已舍弃 %1 个较早事件（保留最新的 %2 个）</translation>
    </message>
    <message>
        <source>Save as transcript</source>
        <translation>另存为记录文本</translation>
    </message>
    <message>
        <source>Transcripts (*.txt)</source>
        <translation>记录文本 (*.txt)</translation>
    </message>
    <message>
        <source>Cannot save %1: %2</source>
        <translation>无法保存 %1：%2</translation>
    </message>
    <message>
        <source>Save as capture</source>
        <translation>另存为抓包文件</translation>
    </message>
    <message>
        <source>Packet captures (*.pcap)</source>
        <translation>抓包文件 (*.pcap)</translation>
    </message>
</context>
<context>
    <name>velmora</name>
    <message>
        <source>Test console for devices that speak the velmora frame protocol.</source>
        <translation>使用 velmora 帧协议的设备的测试控制台。</translation>
    </message>
    <message>
        <source>Show this help and exit.</source>
        <translation>显示此帮助并退出。</translation>
    </message>
    <message>
        <source>Show the version and exit.</source>
        <translation>显示版本并退出。</translation>
    </message>
    <message>
        <source>Show ADDRESS in the Device IP field at start (nothing is connected).</source>
        <translation>启动时在 Device IP 栏中填入 ADDRESS（不连接）。</translation>
    </message>
    <message>
        <source>Open the traffic window at start.</source>
        <translation>启动时打开通信记录窗口。</translation>
    </message>
    <message>
        <source>Language of the windows: zh_CN or en (default: the system&apos;s).</source>
        <translation>窗口的语言：zh_CN 或 en（默认随系统）。</translation>
    </message>
    <message>
        <source>Try &apos;%1 --help&apos; for more information.</source>
        <translation>详情请运行“%1 --help”。</translation>
    </message>
    <message>
        <source>unexpected argument &apos;%1&apos;</source>
        <translation>多余的参数“%1”</translation>
    </message>
    <message>
        <source>--lang takes zh_CN or en, not &apos;%1&apos;</source>
        <translation>--lang 只接受 zh_CN 或 en，而不是“%1”</translation>
    </message>
</context>
</TS>
