// What the page knows about stage names: the seven display groups the stage list shows, and
// for each known stage its group and the title the progress headline falls back to.

import type { GroupKey } from './types';

export interface DisplayGroup {
  readonly key: GroupKey;
  readonly title: string;
  readonly description: string;
}

/** In the order the stage list shows them. */
export const DISPLAY_GROUPS: readonly DisplayGroup[] = [
  { key: 'prepare', title: '准备安装环境', description: '检查系统与基础组件' },
  { key: 'download', title: '下载并校验安装文件', description: '从 Zarn 国内官方线路获取文件并核对完整性' },
  { key: 'runtime', title: '安装 Zarn 核心程序', description: '部署运行环境、桌面应用与办公组件' },
  { key: 'desktop', title: '安装桌面应用', description: '部署已校验的 Zarn 客户端，无需本机编译' },
  { key: 'command', title: '配置启动命令', description: '将 Zarn 命令加入当前用户环境' },
  { key: 'config', title: '写入初始配置', description: '准备首次启动所需的中文配置' },
  { key: 'finish', title: '完成本机配置', description: '写入启动项并完成最后检查' },
];

const KNOWN_STAGES: Readonly<Record<string, readonly [GroupKey, string]>> = {
  'windows-bundle-download': ['download', '下载并校验完整安装包'],
  'windows-bundle-install': ['runtime', '安装 Zarn 核心程序'],
  handoff: ['prepare', '准备更新'],
  prerequisites: ['prepare', '检查系统环境'],
  'system-packages': ['prepare', '安装系统工具'],
  uv: ['prepare', '准备 Python 管理器'],
  python: ['prepare', '检查 Python 环境'],
  node: ['prepare', '检查 Node.js 环境'],
  repository: ['download', '下载并校验 Zarn 运行时'],
  repo: ['download', '下载并校验 Zarn 运行时'],
  update: ['download', '下载并校验最新版本'],
  venv: ['runtime', '创建独立运行环境'],
  dependencies: ['runtime', '安装智能能力组件'],
  'python-deps': ['runtime', '安装智能能力组件'],
  'node-deps': ['runtime', '安装浏览器工具组件'],
  desktop: ['desktop', '安装 Zarn 桌面应用'],
  rebuild: ['desktop', '更新 Zarn 桌面应用'],
  install: ['finish', '安装更新'],
  path: ['command', '配置 Zarn 启动命令'],
  config: ['config', '准备本机配置'],
  'config-templates': ['config', '准备本机配置'],
  'platform-sdks': ['finish', '安装办公连接组件'],
  'bootstrap-marker': ['finish', '完成安装检查'],
  configure: ['finish', '等待首次启动配置'],
  gateway: ['finish', '等待连接服务配置'],
  complete: ['finish', '完成安装'],
};

function known(name: string): readonly [GroupKey, string] | undefined {
  // Own properties only: a stage called "constructor" is just an unknown stage.
  const key = name.toLowerCase();
  return Object.hasOwn(KNOWN_STAGES, key) ? KNOWN_STAGES[key] : undefined;
}

/** The display group of a stage; stages the page does not know count as `runtime`. */
export function groupOf(name: string): GroupKey {
  return known(name)?.[0] ?? 'runtime';
}

/** The headline title of a known stage, or null. */
export function headlineTitleOf(name: string): string | null {
  return known(name)?.[1] ?? null;
}
