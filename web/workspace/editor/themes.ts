// The editor's two themes: the base theme with the application's colours.

export const LIGHT_THEME = 'vantorelle-light';
export const DARK_THEME = 'vantorelle-dark';

export interface EditorThemeData {
  base: 'vs' | 'vs-dark';
  inherit: true;
  rules: [];
  colors: Record<string, string>;
}

const palette: [key: string, light: string, dark: string][] = [
  ['editor.background', '#ffffff', '#0c121b'],
  ['editor.foreground', '#0c121b', '#eff2f5'],
  ['editorGutter.background', '#ffffff', '#0c121b'],
  ['editorLineNumber.foreground', '#757b84', '#808790'],
  ['editorLineNumber.activeForeground', '#0c121b', '#eff2f5'],
  ['editor.lineHighlightBackground', '#eff2f580', '#171d2780'],
  ['editor.lineHighlightBorder', '#00000000', '#00000000'],
  ['editor.selectionBackground', '#e3380026', '#ff672833'],
  ['editor.inactiveSelectionBackground', '#e3380014', '#ff67281a'],
  ['editorCursor.foreground', '#e33800', '#ff6728'],
  ['editorWidget.background', '#ffffff', '#131823'],
  ['editorWidget.border', '#e1e5ea', '#ffffff17'],
  ['diffEditor.insertedLineBackground', '#31975114', '#5bbd741a'],
  ['diffEditor.insertedTextBackground', '#3197512e', '#5bbd7438'],
  ['diffEditor.removedLineBackground', '#d7343114', '#f363581a'],
  ['diffEditor.removedTextBackground', '#d734312e', '#f3635838'],
  ['diffEditorGutter.insertedLineBackground', '#3197511f', '#5bbd7426'],
  ['diffEditorGutter.removedLineBackground', '#d734311f', '#f3635826'],
  ['diffEditor.unchangedRegionBackground', '#eff2f5', '#131823'],
  ['diffEditor.unchangedRegionForeground', '#525864', '#a8aeb8'],
  ['scrollbarSlider.background', '#52586426', '#a8aeb826'],
  ['scrollbarSlider.hoverBackground', '#52586440', '#a8aeb840'],
];

export const editorThemes: Record<typeof LIGHT_THEME | typeof DARK_THEME, EditorThemeData> = {
  [LIGHT_THEME]: { base: 'vs', inherit: true, rules: [], colors: Object.fromEntries(palette.map(([key, light]) => [key, light])) },
  [DARK_THEME]: { base: 'vs-dark', inherit: true, rules: [], colors: Object.fromEntries(palette.map(([key, , dark]) => [key, dark])) },
};

export const editorThemeFor = (dark: boolean) => (dark ? DARK_THEME : LIGHT_THEME);

/** The application's monospace font, as the editor takes it. */
export const EDITOR_FONT = {
  fontFamily: '"Geist Mono Variable", ui-monospace, SFMono-Regular, Menlo, Consolas, monospace',
  fontSize: 13,
  lineHeight: 20,
};
